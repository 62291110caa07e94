// The copilot's state that the panel, the consultation view and the loop share.

import { signal } from '@preact/signals';

export const copilotStore = {
  /** Whether the copilot panel is expanded rather than collapsed (when it is shown at all). */
  panelOpen: signal(true),
  /** The copilot's instruction text for the current meeting or consultation. */
  systemDocument: signal(''),
};
