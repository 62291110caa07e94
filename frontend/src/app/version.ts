// The application's version as the main window learned it from the back end;
// null until `get_app_version` has answered. The title bar and Settings ›
// About both show it.

import { signal } from '@preact/signals';

export const appVersion = signal<string | null>(null);

/** What About shows after the "v" until the version has arrived. */
export const FALLBACK_VERSION = '1.1.1';
