import { afterEach, describe, expect, it } from 'vitest';
import type { Recording, Utterance } from '../../../lib/api/recordings';
import { setLocale } from '../../../lib/i18n';
import {
  maxPanelWidth,
  parseDensity,
  parsePreferredWidth,
  shownPanelWidth,
  storedPanelWidth,
  widthAfterKey,
} from './layout';
import { playedBars } from './Player';
import {
  activeRowFinder,
  executivePrompt,
  hasTranscriptText,
  logCopyText,
  logEntriesFor,
  transcriptText,
  type TranscriptionLogEntry,
} from './recordingText';
import { folderSummaryKey, matchingProjects } from './WikiPicker';

describe('Tavrel column width', () => {
  it.each([
    [null, 420],
    ['', 420],
    ['  ', 420],
    ['abc', 420],
    ['900', 420],
    ['339.9', 420],
    ['Infinity', 420],
    ['340', 340],
    ['512.6', 513],
    ['750', 750],
  ])('stored %j starts at %i', (stored, width) => expect(parsePreferredWidth(stored)).toBe(width));

  // stored preference × area width -> shown width
  it.each([
    [420, 0, 420],
    [750, 0, 750],
    [420, 600, 340],
    [750, 1000, 712],
    [420, 1000, 420],
    [700, 1200, 700],
    [750, 1200, 750],
    [500.4, 2000, 500],
  ])('preference %d in an area of %d px shows %d px', (preferred, area, shown) =>
    expect(shownPanelWidth(preferred, area)).toBe(shown),
  );

  it('bounds the maximum by the area, never below the minimum', () => {
    expect(maxPanelWidth(600)).toBe(340);
    expect(maxPanelWidth(1000)).toBe(712);
    expect(maxPanelWidth(5000)).toBe(750);
  });

  it.each([
    ['ArrowLeft', false, 500, 1200, 520],
    ['ArrowRight', false, 500, 1200, 480],
    ['ArrowLeft', true, 700, 1200, 750],
    ['ArrowRight', true, 360, 1200, 340],
    ['ArrowLeft', false, 700, 1000, 712],
    ['Home', false, 600, 1200, 340],
    ['End', false, 400, 1000, 712],
    ['a', false, 400, 1000, null],
  ])('%s (shift %s) at %d in %d px gives %j', (key, shift, current, area, next) =>
    expect(widthAfterKey(key, shift, current, area)).toBe(next),
  );

  it('stores within the bounds, rounded', () => {
    expect([storedPanelWidth(100), storedPanelWidth(512.5), storedPanelWidth(900)]).toEqual([340, 513, 750]);
  });

  it('reads any density but "compact" as comfortable', () => {
    expect([parseDensity('compact'), parseDensity('dense'), parseDensity(null)]).toEqual([
      'compact',
      'comfortable',
      'comfortable',
    ]);
  });
});

const recording = (over: Partial<Recording> = {}): Recording => ({
  id: 'r1',
  title: 'Weekly sync',
  date: '2026-03-17T09:05:00+00:00',
  duration: 3725,
  filePath: '/home/u/Sonvale/Recordings/r1.wav',
  transcription: null,
  size: 10,
  ...over,
});

describe('transcript text and the executive prompt', () => {
  afterEach(() => setLocale('en'));

  it('writes one line per utterance, the speaker only when known', () => {
    const utterances: Utterance[] = [
      { speaker: 0, start: 5, end: 6, text: 'Hello' },
      { start: 3700, end: 3701, text: 'bye ' },
    ];
    expect(transcriptText({ utterances, transcription: 'ignored' })).toBe('[0:05] SP 0: Hello\n[1:01:40] bye');
  });

  it('falls back to the trimmed transcription, else nothing', () => {
    expect(transcriptText({ utterances: [], transcription: '  plain text \n' })).toBe('plain text');
    expect(transcriptText({ transcription: null })).toBe('');
  });

  it('says whether there is a transcript exactly when the text is not blank', () => {
    const cases: Pick<Recording, 'utterances' | 'transcription'>[] = [
      { transcription: null },
      { utterances: [], transcription: ' \n\t' },
      { utterances: [], transcription: 'plain' },
      { utterances: [{ start: 0, end: 0, text: '' }], transcription: null },
      { utterances: [{ start: 0, end: 1, text: '   ' }], transcription: '' },
    ];
    expect(cases.map(hasTranscriptText)).toEqual(cases.map((c) => transcriptText(c) !== ''));
    expect(cases.map(hasTranscriptText)).toEqual([false, false, true, true, true]);
  });

  it('fills every placeholder, each pass over the previous result', () => {
    const r = recording({ title: 'T {duration}', transcription: 'said {title}' });
    const prompt = executivePrompt('{title}|{title}|{duration}|{transcript}|{date}', r);
    const parts = prompt.split('|');
    // The title brings a {duration} that the next pass fills; the transcript's {title} stays.
    expect(parts.slice(0, 4)).toEqual(['T 1:02:05', 'T 1:02:05', '1:02:05', 'said {title}']);
    expect(parts[4]).toBe(new Date(r.date).toLocaleString('en-US'));
  });
});

describe('the active transcript row', () => {
  const rows: Utterance[] = [
    { start: 0, end: 2, text: 'a' },
    { start: 3, end: 5, text: 'b' },
    { start: 5.1, end: 8, text: 'c' },
    { start: 10, end: 12, text: 'd' },
  ];
  const find = activeRowFinder(rows);
  it.each([
    [0, 0],
    [2.2, 0],
    [2.21, -1],
    [3, 1],
    [5.1, 1],
    [5.21, 2],
    [9, -1],
    [12.2, 3],
    [12.3, -1],
    [-1, -1],
  ])('at %s s it is row %i', (time, row) => expect(find(time)).toBe(row));

  it('takes the first of overlapping lines, in order or not', () => {
    const overlapping: Utterance[] = [
      { start: 0, end: 10, text: 'long' },
      { start: 2, end: 3, text: 'short' },
    ];
    expect(activeRowFinder(overlapping)(2.5)).toBe(0);
    expect(activeRowFinder([...overlapping].reverse())(2.5)).toBe(0);
    expect(activeRowFinder([])(1)).toBe(-1);
  });

  it('colours the bars whose position is below the progress', () => {
    expect([playedBars(0, 400), playedBars(0.5, 400), playedBars(0.5001, 400), playedBars(2, 400)]).toEqual([
      0, 200, 201, 400,
    ]);
  });
});

describe('transcription log', () => {
  const entry = (over: Partial<TranscriptionLogEntry>): TranscriptionLogEntry => ({
    id: Math.random().toString(36),
    createdAt: '2026-03-17T09:05:00.000Z',
    level: 'info',
    source: 'offline',
    phase: 'request',
    message: 'm',
    ...over,
  });

  it("shows this recording's entries and the live ones", () => {
    const mine = entry({ recordingId: 'r1' });
    const live = entry({ source: 'streaming' });
    const log = [mine, entry({ recordingId: 'r2' }), live, entry({})];
    expect(logEntriesFor(log, 'r1')).toEqual([mine, live]);
  });

  it('copies entries newest first with the recording filled in where the entry has none', () => {
    const newest = entry({ level: 'error', source: 'streaming', phase: 'error', message: 'closed', details: 'code 1006\nreason x' });
    const older = entry({ recordingId: 'r1', recordingTitle: 'Own title', filePath: '/f.wav', model: 'nova-3', language: 'en' });
    const text = logCopyText([newest, older], recording());
    const when = new Date(newest.createdAt).toLocaleString('en-US');
    expect(text).toBe(
      [
        `[${when}] ERROR streaming/error`,
        'Recording: Weekly sync',
        'File: /home/u/Sonvale/Recordings/r1.wav',
        'Model: ',
        'Language: ',
        'Message: closed',
        'Details:\ncode 1006\nreason x',
        '',
        '---',
        '',
        `[${when}] INFO offline/request`,
        'Recording: Own title',
        'File: /f.wav',
        'Model: nova-3',
        'Language: en',
        'Message: m',
      ].join('\n'),
    );
  });
});

describe('wiki picker rules', () => {
  const folder = (status: string, over: object = {}) => ({ status, documentCount: 1, ...over });
  it.each([
    [{ folders: [], error: 'boom' }, 3, 'rag.picker.syncCheckFailed'],
    [{ folders: [], error: null }, 3, 'rag.picker.noFoldersImported'],
    [{ folders: [], error: null }, 0, 'rag.picker.noFolders'],
    [{ folders: [folder('watching'), folder('unavailable')], error: null }, 2, 'rag.folder.unavailable'],
    [{ folders: [folder('watching', { errorCount: 1 })], error: null }, 1, 'rag.picker.needAttention'],
    [{ folders: [folder('indexing'), folder('watching')], error: null }, 1, 'rag.picker.syncing'],
    [{ folders: [folder('watching')], error: null }, 1, 'rag.folder.upToDate'],
    [{ folders: [folder('paused')], error: null }, 1, 'rag.folder.unknown'],
  ])('%j with %i documents reads %s', (state, documents, key) =>
    expect(folderSummaryKey(state, documents)).toBe(key),
  );

  it('matches names by the trimmed search, ignoring case', () => {
    const projects = [{ id: '1', name: 'Sales' }, { id: '2', name: 'Wholesale' }, { id: '3', name: 'HR' }];
    expect(matchingProjects(projects, '  SALE ').map((p) => p.id)).toEqual(['1', '2']);
    expect(matchingProjects(projects, 'zzz')).toEqual([]);
  });
});
