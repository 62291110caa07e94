// What the command palette offers and how typing narrows it down.

import type { Recording } from '../../lib/api';
import { t, type Locale, localeTag } from '../../lib/i18n';
import type { Theme } from '../../lib/theme';

export interface PaletteItem {
  id: string;
  group: 'actions' | 'recordings';
  label: string;
  /** What typing is matched against: fixed search words plus the label shown. */
  searchText: string;
  /** Key caps shown on the right ("mod" is Cmd or Ctrl). */
  chip?: readonly string[];
  /** A short text shown on the right instead of a chip. */
  note?: string;
  disabled?: boolean;
  run: () => void;
}

export interface PaletteInput {
  recording: boolean;
  recordingUnavailable: boolean;
  unavailableReason?: string | null;
  recordings: readonly Recording[];
  theme: Theme;
  locale: Locale;
  onToggleRecording: () => void;
  onToggleWidget: () => void;
  onOpenFolder: () => void;
  onToggleTheme: () => void;
  onOpenSettings: () => void;
  onSelectRecording: (recording: Recording) => void;
}

/** How many recordings the palette lists. */
export const PALETTE_RECORDINGS = 12;

/** Lower case without accents, so that "grabacion" finds "Grabación". */
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/**
 * Every blank-separated word of the query must appear in the text with its
 * letters in order (not necessarily together); an empty query matches all.
 */
export function fuzzyMatch(query: string, text: string): boolean {
  const haystack = foldForSearch(text);
  return foldForSearch(query)
    .split(/\s+/)
    .filter((word) => word !== '')
    .every((word) => {
      let from = 0;
      for (const letter of word) {
        const at = haystack.indexOf(letter, from);
        if (at < 0) return false;
        from = at + letter.length;
      }
      return true;
    });
}

export function filterPaletteItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  return items.filter((item) => fuzzyMatch(query, item.searchText));
}

/** Two-digit day and short month in the interface language; empty for a date that does not parse. */
export function shortDate(value: string, locale: Locale): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(localeTag(locale), { day: '2-digit', month: 'short' }).format(date);
}

export function buildPaletteItems(input: PaletteInput): PaletteItem[] {
  const recordLabel = input.recording ? t('palette.stopRecording') : t('palette.startRecording');
  const blocked = input.recordingUnavailable && !input.recording;
  const themeLabel = input.theme === 'dark' ? t('palette.switchToLight') : t('palette.switchToDark');
  const items: PaletteItem[] = [
    {
      id: 'record',
      group: 'actions',
      label: recordLabel,
      searchText: `${input.recording ? 'detener parar stop' : 'grabar rec record'} ${recordLabel}`,
      ...(blocked
        ? { note: input.unavailableReason || t('palette.unavailableDefault'), disabled: true }
        : { chip: ['mod', 'Shift', 'R'] }),
      run: input.onToggleRecording,
    },
    {
      id: 'widget',
      group: 'actions',
      label: t('palette.toggleWidget'),
      searchText: `widget flotante toggle ${t('palette.toggleWidget')}`,
      chip: ['mod', 'Shift', 'W'],
      run: input.onToggleWidget,
    },
    {
      id: 'folder',
      group: 'actions',
      label: t('palette.openFolder'),
      searchText: `carpeta grabaciones folder ${t('palette.openFolder')}`,
      run: input.onOpenFolder,
    },
    {
      id: 'theme',
      group: 'actions',
      label: themeLabel,
      searchText: `tema theme cambiar ${themeLabel}`,
      run: input.onToggleTheme,
    },
    {
      id: 'settings',
      group: 'actions',
      label: t('palette.openSettings'),
      searchText: `ajustes settings config ${t('palette.openSettings')}`,
      run: input.onOpenSettings,
    },
  ];
  for (const recording of input.recordings.slice(0, PALETTE_RECORDINGS)) {
    const date = shortDate(recording.date, input.locale);
    items.push({
      id: `recording:${recording.id}`,
      group: 'recordings',
      label: recording.title,
      searchText: `${recording.title} ${date}`,
      note: date,
      run: () => input.onSelectRecording(recording),
    });
  }
  return items;
}
