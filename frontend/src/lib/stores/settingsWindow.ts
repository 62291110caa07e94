// Whether the settings window shows, and at which section: any screen may
// open it (the dock, the library, the copilot, the credit surfaces), the
// settings screens draw it. The section shown survives closing and reopening
// without a section asked for.

import { signal, type ReadonlySignal } from '@preact/signals';

export type SettingsSection =
  | 'transcription'
  | 'coach'
  | 'projects'
  | 'resumen'
  | 'naming'
  | 'recording'
  | 'appearance'
  | 'hotkeys'
  | 'about';

const open = signal(false);
/** Whether the settings window shows. */
export const settingsWindowOpen: ReadonlySignal<boolean> = open;
const section = signal<SettingsSection>('transcription');
/** The section the settings window shows. */
export const settingsSection: ReadonlySignal<SettingsSection> = section;

export function openSettingsWindow(initial?: SettingsSection): void {
  if (initial) section.value = initial;
  open.value = true;
}

export function closeSettingsWindow(): void {
  open.value = false;
}

/** Shows another section in the open window. */
export function showSettingsSection(next: SettingsSection): void {
  section.value = next;
}
