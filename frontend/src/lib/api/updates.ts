// Application updates, checked and installed by the back end.

import { callCommand, subscribeEvent, type EventCallback, type JsonValue, type Unsubscribe } from '../bridge';

export interface UpdateStatus {
  currentVersion: string;
  canInstall: boolean;
  [key: string]: JsonValue;
}

// The back end leaves out what the release does not say.
export interface UpdateCheckResult {
  available: boolean;
  version?: string;
  notes?: string;
  publishedAt?: string;
}

export interface UpdateProgress {
  phase: 'downloading' | 'verifying' | 'installing';
  downloaded: number;
  /** Left out while the download's size is unknown. */
  total?: number;
}

export const UpdatesApi = {
  getStatus(): Promise<UpdateStatus> {
    return callCommand<UpdateStatus>('updates_get_status');
  },

  check(): Promise<UpdateCheckResult> {
    return callCommand<UpdateCheckResult>('updates_check');
  },

  /** On success the application restarts before this settles. */
  async install(): Promise<void> {
    await callCommand<null>('updates_install');
  },

  async setCaptureBusy(busy: boolean): Promise<void> {
    await callCommand<null>('updates_set_capture_busy', { busy });
  },

  subscribeProgress(callback: EventCallback<UpdateProgress>): Promise<Unsubscribe> {
    return subscribeEvent<UpdateProgress>('updates:progress', callback);
  },
};
