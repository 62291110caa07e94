// The windows and the desktop around them: window buttons, the widget's
// visibility, the system's file opener, start at login and the version.

import { callCommand } from '../bridge';
import { unit } from './common';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}

export const SystemApi = {
  getAppVersion: () => callCommand<string>('get_app_version'),
  readTextFile: (path: string) => callCommand<string>('read_text_file', { path }),
  openRecordingsFolder: (recordingId?: string | null) =>
    unit(callCommand('open_recordings_folder', { recordingId: recordingId ?? null })),
  openFolder: (path: string) => unit(callCommand('open_folder', { path })),
  showWidget: () => unit(callCommand('show_widget')),
  hideWidget: () => unit(callCommand('hide_widget')),
  toggleWidget: () => unit(callCommand('toggle_widget_cmd')),
  minimizeWindow: () => unit(callCommand('minimize_window')),
  maximizeWindow: () => unit(callCommand('maximize_window')),
  closeWindow: () => unit(callCommand('close_window')),
  isMaximized: () => callCommand<boolean>('is_maximized'),
  openSystemSettings: (settingsType: string) => unit(callCommand('open_system_settings', { settingsType })),
  setAutoLaunch: (enabled: boolean) => unit(callCommand('set_auto_launch', { enabled })),
  // The window operations act on the calling window unless a label names another.
  windowSetSize: (width: number, height: number) => unit(callCommand('window_set_size', { width, height })),
  windowStartDrag: () => unit(callCommand('window_start_drag')),
  windowShow: (label?: string | null) => unit(callCommand('window_show', { label: label ?? null })),
  windowHide: (label?: string | null) => unit(callCommand('window_hide', { label: label ?? null })),
  windowFocus: (label?: string | null) => unit(callCommand('window_focus', { label: label ?? null })),
};
