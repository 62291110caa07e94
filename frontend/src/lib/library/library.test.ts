import { describe, expect, it } from 'vitest';
import { PartialTranscriptError } from '../api/cloud';
import type { Folder } from '../api/folders';
import type { Recording } from '../api/recordings';
import { readTranscriptionError } from './errors';
import { daysAgo, relativeDay, twoDigitCount } from './format';
import { parseInline, parseMarkdown } from './markdown';
import { summaryTimeoutMs, summaryTranscript } from './summary';
import { buildTree, canMoveFolder, countRecordings, filterRecordings, flattenTree, folderPath } from './tree';

function folder(id: string, name: string, parentId: string | null = null, position = 0): Folder {
  return { id, name, parentId, color: null, knowledgeProjectId: null, position, createdAt: '2025-01-01T00:00:00+00:00' };
}

function recording(id: string, title: string, folderId?: string): Recording {
  const r: Recording = { id, title, date: '2025-01-01T00:00:00+00:00', duration: 1, filePath: `/r/${id}.wav`, transcription: null, size: 1 };
  if (folderId !== undefined) r.folderId = folderId;
  return r;
}

describe('folder tree', () => {
  // clients > acme > west; "orphan" names a parent that is gone; x and y are each other's parent.
  const folders = [
    folder('west', 'West', 'acme'),
    folder('zeta', 'zeta', null, 1),
    folder('acme', 'Acme', 'clients'),
    folder('clients', 'Clients', null, 1),
    folder('orphan', 'orphan', 'gone', 0),
    folder('x', 'X', 'y'),
    folder('y', 'Y', 'x'),
    folder('Beta', 'beta', null, 1),
  ];

  it('puts missing parents at the top, hides cycles and orders by position then name', () => {
    const flat = flattenTree(buildTree(folders)).map((n) => `${'-'.repeat(n.depth)}${n.folder.id}`);
    expect(flat).toEqual(['orphan', 'Beta', 'clients', '-acme', '--west', 'zeta']);
    expect(flattenTree(buildTree(folders), new Set(['acme'])).map((n) => n.folder.id)).not.toContain('west');
  });

  it.each([
    ['the top level is always allowed', 'acme', null, true],
    ['a sibling branch', 'acme', 'zeta', true],
    ['itself', 'acme', 'acme', false],
    ['a descendant', 'clients', 'west', false],
    ['an unknown target', 'acme', 'nowhere', false],
  ])('can-move: %s', (_name, id, target, allowed) => {
    expect(canMoveFolder(folders, id, target)).toBe(allowed);
  });

  it('writes paths from the top, survives cycles and knows no unknown id', () => {
    expect(folderPath(folders, 'west')).toBe('Clients/Acme/West');
    expect(folderPath(folders, 'orphan')).toBe('orphan');
    expect(folderPath(folders, 'x')).toBe('Y/X');
    expect(folderPath(folders, 'nope')).toBe('');
  });

  it('counts descendants and treats a vanished folder as unfiled', () => {
    const recordings = [
      recording('1', 'a', 'west'),
      recording('2', 'b', 'acme'),
      recording('3', 'c', 'vanished'),
      recording('4', 'd'),
      recording('5', 'e', 'orphan'),
    ];
    const tree = buildTree(folders);
    const counts = countRecordings(tree, folders, recordings);
    expect(counts.total).toBe(5);
    expect(counts.unfiled).toBe(2);
    expect(counts.byFolder.get('clients')).toBe(2);
    expect(counts.byFolder.get('west')).toBe(1);
    expect(counts.byFolder.get('orphan')).toBe(1);
  });

  it('filters by view, then by a search that is lower-cased but not trimmed', () => {
    const recordings = [
      recording('1', 'Acme kickoff', 'west'),
      recording('2', 'Weekly sync', 'zeta'),
      recording('3', 'Acme retro', 'vanished'),
      recording('4', 'Standup'),
    ];
    const ids = (filter: Parameters<typeof filterRecordings>[2], search: string) =>
      filterRecordings(recordings, folders, filter, search).map((r) => r.id);
    expect(ids('all', '')).toEqual(['1', '2', '3', '4']);
    expect(ids('none', '')).toEqual(['3', '4']);
    expect(ids({ folderId: 'clients' }, '')).toEqual(['1']);
    expect(ids('all', 'ACME')).toEqual(['1', '3']);
    expect(ids('none', 'acme')).toEqual(['3']);
    expect(ids('all', '   ')).toEqual(['1', '2', '3', '4']);
    expect(ids('all', 'acme ')).toEqual(['1', '3']);
    expect(ids('all', ' acme')).toEqual([]);
  });

  it.each([
    ['replaced by a renamed copy', (r: Recording) => ({ ...r, title: 'Budget REVIEW' })],
    ['renamed in place', (r: Recording) => Object.assign(r, { title: 'Budget REVIEW' })],
  ])('searches a recording %s by its new title only', (_name, rename) => {
    const before = recording('1', 'Acme kickoff');
    const search = (list: Recording[], text: string) => filterRecordings(list, folders, 'all', text).map((r) => r.id);
    // Searched once under the old title first, so that a remembered title would show.
    expect(search([before], 'kick')).toEqual(['1']);
    const after = rename(before);
    expect(search([after], 'kick')).toEqual([]);
    expect(search([after], 'review')).toEqual(['1']);
  });
});

describe('counts and days', () => {
  it('writes counts with two digits', () => {
    expect([0, 7, 12, 345].map(twoDigitCount)).toEqual(['00', '07', '12', '345']);
  });

  it('counts local days around midnight', () => {
    const now = new Date(2025, 2, 10, 0, 5); // five past midnight
    const at = (d: number, h: number, m: number) => new Date(2025, 2, d, h, m).toISOString();
    expect(daysAgo(at(9, 23, 55), now)).toBe(1);
    expect(daysAgo(at(10, 0, 1), now)).toBe(0);
    expect(relativeDay(at(10, 0, 1), now, 'en')).toBe('Today');
    expect(relativeDay(at(9, 23, 59), now, 'en')).toBe('Yesterday');
    expect(relativeDay(at(4, 12, 0), now, 'en')).toBe('6d');
    expect(relativeDay(at(3, 12, 0), now, 'en')).toBe(new Date(2025, 2, 3).toLocaleDateString('en-US', { day: '2-digit', month: 'short' }));
    expect(relativeDay('not a date', now, 'en')).toBe('');
  });
});

describe('summary markdown', () => {
  it('reads headings of one to four "#", lists, paragraphs and tables', () => {
    const source = [
      '# Title',
      '#### Small',
      '##### five is text',
      'joined line',
      '',
      '- one',
      '* two',
      '1. numbered is text',
      '| A | B |',
      '|---|:---:|',
      '| x |',
      '| p | q | r |',
      'after',
    ].join('\r\n');
    expect(parseMarkdown(source)).toEqual([
      { kind: 'heading', level: 2, text: 'Title' },
      { kind: 'heading', level: 3, text: 'Small' },
      { kind: 'paragraph', text: '##### five is text joined line' },
      { kind: 'list', items: ['one', 'two'] },
      { kind: 'paragraph', text: '1. numbered is text' },
      { kind: 'table', header: ['A', 'B'], rows: [['x', ''], ['p', 'q']] },
      { kind: 'paragraph', text: 'after' },
    ]);
  });

  it('needs a separator of more than one cell to make a table', () => {
    expect(parseMarkdown('| A |\n|---|\n| x |')).toEqual([{ kind: 'paragraph', text: '| A | |---| | x |' }]);
  });

  it('marks bold and code only, and keeps markup as text', () => {
    expect(parseInline('**Owner** uses `npm ci` <b>now</b> *not italic*')).toEqual([
      { kind: 'bold', text: 'Owner' },
      { kind: 'text', text: ' uses ' },
      { kind: 'code', text: 'npm ci' },
      { kind: 'text', text: ' <b>now</b> *not italic*' },
    ]);
  });
});

describe('summary inputs', () => {
  it('builds the transcript from utterances, else the trimmed transcription', () => {
    const r = recording('1', 't');
    expect(summaryTranscript({ ...r, transcription: '  hello  ' })).toBe('hello');
    expect(
      summaryTranscript({
        ...r,
        transcription: '',
        utterances: [
          { speaker: 0, start: 0, end: 1, text: 'hi' },
          { start: 1, end: 2, text: 'who' },
        ],
      }),
    ).toBe('[SP 0]: hi\n[SP ?]: who');
  });

  it.each([
    [30000, 90000],
    [120000, 120000],
    [0, null],
    [undefined, null],
  ])('a copilot time-out of %s sends %s', (timeoutMs, expected) => {
    expect(summaryTimeoutMs(timeoutMs === undefined ? {} : { timeoutMs })).toBe(expected);
  });
});

describe('transcription error reader', () => {
  it.each([
    ['local-stt:no-model', { message: 'Download a transcription model first: Settings > Transcription.' }],
    [new Error('failed: local-stt:wav-only'), { message: 'Transcription on this computer only works with WAV recordings.' }],
    [{ kind: 'NoCredits' }, { message: "You're out of cloud credits.", cloudKind: 'NoCredits' }],
    ['Deepgram API error 500: boom', null],
    [{ kind: 'Mystery' }, null],
  ])('reads %j', (error, expected) => {
    expect(readTranscriptionError(error)).toEqual(expected);
  });

  it('keeps the text of a partial cloud transcript', () => {
    const read = readTranscriptionError(new PartialTranscriptError('first half', { kind: 'Network' }));
    expect(read?.partialText).toBe('first half');
    expect(read?.cloudKind).toBe('Network');
    expect(read?.message).toMatch(/^Transcription stopped part-way: .* The text received so far was saved\.$/);
  });
});
