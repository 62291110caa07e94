// The main window's recording as the screens around it see it: whether one
// runs and whether a new one may start. The main window owns this state; the
// widget only receives a mirror of it.

import { signal } from '@preact/signals';

export const recordingStore = {
  /** A recording is running (paused counts as running). */
  active: signal(false),
  /** Starting a recording is refused for now; stopping one never is. */
  unavailable: signal(false),
  /** What the start controls say while `unavailable`; null for the default text. */
  unavailableReason: signal<string | null>(null),

  /** Starts a recording, or stops the running one. Nothing records yet, so this does nothing. */
  toggle(): void {},
};
