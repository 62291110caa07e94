// Application updates, checked and installed by the back end.

import { callCommand, subscribeEvent, type EventCallback, type Unsubscribe } from '../bridge';
import type { UpdateCheckResult, UpdateProgress, UpdateStatus } from './types';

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
