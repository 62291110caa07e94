// The library as the main window shares it: the recordings, newest first,
// that the sidebar lists and the command palette offers, with the folders and
// the actions on them (src/lib/library/controller.ts).

import { computed, type ReadonlySignal, type Signal } from '@preact/signals';
import type { Recording } from '../api/recordings';
import { SystemApi } from '../api/system';
import { libraryController, type LibraryHooks } from '../library/controller';

export interface LibraryMount {
  /** The recording controller's folder for the next recording. */
  recordFolder: Signal<string | null>;
  /** A recording is running: selecting then opens no summary dialog. */
  recordingActive: ReadonlySignal<boolean>;
  hooks?: Partial<LibraryHooks>;
}

export const libraryStore = {
  controller: libraryController,
  recordings: libraryController.recordings,
  /** The recording the workspace shows, or null. */
  selectedId: libraryController.selectedId,
  /**
   * How many recordings there are once the first load has ended (either way),
   * null before. Whoever needs only the count reads it here: a second listing
   * of a large library would delay the list's own.
   */
  recordingCount: computed(() => (libraryController.loaded.value ? libraryController.recordings.value.length : null)),

  /** The window's start: the recordings and the folder tree load once; repeated calls only rebind. */
  mount(options: LibraryMount): void {
    libraryController.recordFolder = options.recordFolder;
    libraryController.recordingActive = options.recordingActive;
    if (options.hooks) libraryController.hooks = { ...libraryController.hooks, ...options.hooks };
    if (!mounted) {
      mounted = true;
      void libraryController.loadRecordings();
      void libraryController.reloadFolders();
    }
  },

  /** Shows a recording as the user picked it; null goes back to the live view. */
  select(recording: Recording | null): void {
    if (recording) libraryController.select(recording.id);
    else libraryController.selectedId.value = null;
  },

  /** A recording was finalised: it goes first in the list, selected, and its follow-ups start. */
  recordingSaved(recording: Recording): void {
    libraryController.recordingSaved(recording);
  },

  /** Opens the recordings folder with the system's file manager; a failure is only logged. */
  openRecordingsFolder(): void {
    SystemApi.openRecordingsFolder().catch((error: unknown) =>
      console.warn('[library] open_recordings_folder failed:', error),
    );
  },
};

let mounted = false;
