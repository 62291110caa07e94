// Actions of the main window's chrome that the title bar and the command
// palette both offer.

import { SystemApi } from '../lib/api/system';
import { openSettingsWindow } from '../lib/stores/settingsWindow';

/** Shows or hides the widget window; a failure is only logged. */
export function toggleWidget(): void {
  SystemApi.toggleWidget().catch((error: unknown) => console.warn('[app] toggle_widget_cmd failed:', error));
}

/** Opens the settings window at the section last shown. */
export function openSettings(): void {
  openSettingsWindow();
}
