import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Recording } from '../../lib/api';
import { setLocale } from '../../lib/i18n';
import { buildPaletteItems, filterPaletteItems, fuzzyMatch, shortDate, type PaletteInput } from './palette';

afterEach(() => setLocale('en'));

function recording(n: number, date = '2026-03-05T10:00:00Z'): Recording {
  return { id: `r${n}`, title: `Call ${n}`, date, duration: 60, filePath: `/r${n}.wav`, transcription: null, size: 1 };
}

function input(overrides: Partial<PaletteInput> = {}): PaletteInput {
  return {
    recording: false,
    recordingUnavailable: false,
    recordings: [],
    theme: 'light',
    locale: 'en',
    onToggleRecording: vi.fn(),
    onToggleWidget: vi.fn(),
    onOpenFolder: vi.fn(),
    onToggleTheme: vi.fn(),
    onOpenSettings: vi.fn(),
    onSelectRecording: vi.fn(),
    ...overrides,
  };
}

describe('fuzzy matching', () => {
  it.each([
    ['', 'anything', true],
    ['   ', 'anything', true],
    ['tema', 'tema theme cambiar', true],
    ['thm', 'tema theme cambiar', true],
    ['THEME', 'tema theme cambiar', true],
    ['grabacion', 'Grabación del lunes', true],
    ['ajus conf', 'ajustes settings config', true],
    ['ajus zzz', 'ajustes settings config', false],
    ['tmth', 'tema theme cambiar', true],
    ['zzqxw', 'tema theme cambiar', false],
    ['eht', 'the', false],
  ])('%j in %j: %s', (query, text, matches) => {
    expect(fuzzyMatch(query, text)).toBe(matches);
  });
});

describe('palette items', () => {
  const ids = (items: { id: string }[]) => items.map((item) => item.id);

  it('offers the five actions and at most twelve recordings in list order', () => {
    const recordings = Array.from({ length: 14 }, (_, n) => recording(n));
    const items = buildPaletteItems(input({ recordings }));
    expect(ids(items).slice(0, 5)).toEqual(['record', 'widget', 'folder', 'theme', 'settings']);
    expect(ids(items.filter((item) => item.group === 'recordings'))).toEqual(
      Array.from({ length: 12 }, (_, n) => `recording:r${n}`),
    );
  });

  it.each([
    [{}, 'Start recording', ['mod', 'Shift', 'R'], undefined, false],
    [{ recording: true, recordingUnavailable: true }, 'Stop recording', ['mod', 'Shift', 'R'], undefined, false],
    [{ recordingUnavailable: true }, 'Start recording', undefined, 'An update is in progress.', true],
    [{ recordingUnavailable: true, unavailableReason: 'Saving…' }, 'Start recording', undefined, 'Saving…', true],
  ])('record item with %j', (state, label, chip, note, disabled) => {
    const [record] = buildPaletteItems(input(state));
    expect([record?.label, record?.chip, record?.note, record?.disabled ?? false]).toEqual([label, chip, note, disabled]);
  });

  it('names the theme it switches to and matches its search words in either language', async () => {
    expect(buildPaletteItems(input({ theme: 'dark' }))[3]?.label).toBe('Switch to light theme');
    expect(buildPaletteItems(input({ theme: 'light' }))[3]?.label).toBe('Switch to dark theme');
    await setLocale('es');
    const items = buildPaletteItems(input());
    expect(ids(filterPaletteItems(items, 'theme'))).toEqual(['theme']);
    expect(ids(filterPaletteItems(items, 'oscuro'))).toEqual(['theme']);
    expect(ids(filterPaletteItems(items, 'detener'))).toEqual([]);
    expect(ids(filterPaletteItems(buildPaletteItems(input({ recording: true })), 'stop'))).toEqual(['record']);
  });

  it('runs the handler of the chosen item, with the recording for a recording', () => {
    const handlers = input({ recordings: [recording(7)] });
    const items = buildPaletteItems(handlers);
    items.find((item) => item.id === 'recording:r7')?.run();
    items.find((item) => item.id === 'widget')?.run();
    expect(handlers.onSelectRecording).toHaveBeenCalledWith(recording(7));
    expect(handlers.onToggleWidget).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['2026-03-05T10:00:00Z', 'en', 'Mar 05'],
    ['2026-03-05T10:00:00Z', 'es', '05 mar'],
    ['not a date', 'en', ''],
  ] as const)('writes %s in %s as %j', (value, language, text) => {
    expect(shortDate(value, language)).toBe(text);
  });
});
