// Desktop-shell services the page asks for directly: the system opener and the
// open-file dialog. Both run in the back end's window layer.

import { callCommand } from './bridge';
import type { OpenDialogOptions } from './api/system';

/** Opens a URL or path with the system's default application. */
export function openWithSystem(target: string): Promise<void> {
  return callCommand<null>('open_url', { url: target }).then(() => undefined);
}

/** The chosen path, the chosen paths when several may be chosen, or null when cancelled. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return callCommand<string | string[] | null>('open_file_dialog', {
    multiple: options.multiple ?? false,
    directory: options.directory ?? false,
    filters: options.filters ?? [],
  });
}
