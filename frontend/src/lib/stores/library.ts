// The library as the main window shares it: the recordings, newest first,
// that the sidebar lists and the command palette offers.

import { signal } from '@preact/signals';
import type { Recording } from '../api/recordings';
import { SystemApi } from '../api/system';

export const libraryStore = {
  recordings: signal<readonly Recording[]>([]),
  /** The recording the workspace shows, or null. */
  selectedId: signal<string | null>(null),

  /** Shows a recording in the workspace. */
  select(recording: Recording | null): void {
    libraryStore.selectedId.value = recording?.id ?? null;
  },

  /** Opens the recordings folder with the system's file manager; a failure is only logged. */
  openRecordingsFolder(): void {
    SystemApi.openRecordingsFolder().catch((error: unknown) =>
      console.warn('[library] open_recordings_folder failed:', error),
    );
  },
};
