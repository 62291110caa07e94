import { describe, expect, it } from 'vitest';
import {
  directoryImportReport,
  displayPath,
  documentsImportReport,
  filterWikis,
  folderHealth,
  folderStatusKey,
  newWikiInput,
  normaliseSearch,
  syncSummary,
  type RagLinkedFolder,
} from './wikiLogic';

function folder(changes: Partial<RagLinkedFolder> = {}): RagLinkedFolder {
  return {
    id: 'f1',
    path: '/docs',
    status: 'watching',
    lastSyncedAt: null,
    lastError: null,
    documentCount: 0,
    errorCount: 0,
    ...changes,
  };
}

describe('folder health and status words', () => {
  it.each([
    [{ status: 'watching' }, 'healthy', 'rag.folder.upToDate'],
    [{ status: 'watching', errorCount: 1 }, 'attention', 'rag.folder.attention'],
    [{ status: 'watching', lastError: 'boom' }, 'attention', 'rag.folder.attention'],
    [{ status: 'indexing' }, 'syncing', 'rag.folder.updating'],
    [{ status: 'indexing', errorCount: 2 }, 'attention', 'rag.folder.updating'],
    [{ status: 'unavailable' }, 'attention', 'rag.folder.unavailable'],
    [{ status: 'error' }, 'attention', 'rag.folder.attention'],
    [{ status: 'paused' }, 'unknown', 'rag.folder.unknown'],
    [{ status: 'paused', lastError: 'x' }, 'attention', 'rag.folder.attention'],
    [{ status: 'watching', lastError: '' }, 'healthy', 'rag.folder.upToDate'],
  ] as const)('%o is %s and reads %s', (changes, health, key) => {
    expect(folderHealth(folder(changes))).toBe(health);
    expect(folderStatusKey(folder(changes))).toBe(key);
  });
});

describe('sync summary', () => {
  it.each([
    ['no report yet', undefined, 0, 'Checking folders…', 'neutral'],
    ['a failed check', { folders: [], error: 'denied' }, 0, 'Could not check: denied', 'attention'],
    ['no folders', { folders: [], error: null }, 0, 'No connected folders', 'neutral'],
    ['no folders, imported documents', { folders: [], error: null }, 3, 'No connected folders · imported documents', 'neutral'],
    [
      'an unavailable folder before one needing attention',
      { folders: [folder({ errorCount: 1 }), folder({ id: 'f2', status: 'unavailable' })], error: null },
      0,
      'Folder unavailable',
      'attention',
    ],
    [
      'watching with an error count',
      { folders: [folder(), folder({ id: 'f2', errorCount: 1 })], error: null },
      0,
      'Some folders need attention',
      'attention',
    ],
    [
      'one syncing',
      { folders: [folder(), folder({ id: 'f2', status: 'indexing' })], error: null },
      0,
      'Syncing folders…',
      'syncing',
    ],
    ['all healthy', { folders: [folder(), folder({ id: 'f2' })], error: null }, 0, 'Wiki up to date', 'healthy'],
    [
      'healthy and unknown',
      { folders: [folder(), folder({ id: 'f2', status: 'other' })], error: null },
      0,
      'Unknown folder status',
      'neutral',
    ],
  ] as const)('%s', (_name, report, documents, text, health) => {
    const summary = syncSummary(report as never, documents);
    expect(summary.text).toBe(text);
    expect(summary.health).toBe(health);
  });

  it('adds the documents held by the folders, in the plural form that fits', () => {
    const one = syncSummary({ folders: [folder({ documentCount: 1 })], error: null }, 1);
    expect(one.inFolders).toBe('1 document in connected folders');
    const many = syncSummary(
      { folders: [folder({ documentCount: 2 }), folder({ id: 'f2', documentCount: 3 })], error: null },
      5,
    );
    expect(many.inFolders).toBe('5 documents in connected folders');
    expect(syncSummary({ folders: [folder()], error: null }, 0).inFolders).toBeNull();
  });
});

describe('import reports', () => {
  const failures = (count: number) =>
    Array.from({ length: count }, (_, index) => ({ sourcePath: `/in/f${index + 1}.pdf`, error: `bad ${index + 1}` }));

  it('a file import reports only the failed files', () => {
    expect(documentsImportReport([{ sourcePath: '/a.md', error: null }])).toBeNull();
    expect(documentsImportReport([])).toBeNull();
    expect(documentsImportReport([{ sourcePath: '/a.md', error: null }, ...failures(1)])).toBe(
      '1 of 2 documents could not be indexed:\n/in/f1.pdf: bad 1',
    );
  });

  it.each([
    [0, null],
    [1, ['Folder scanned: 20 compatible files found.', '19 indexed, 1 with errors.', '/in/f1.pdf: bad 1']],
    [8, ['Folder scanned: 20 compatible files found.', '12 indexed, 8 with errors.', ...failures(8).map((f) => `${f.sourcePath}: ${f.error}`)]],
    [
      12,
      [
        'Folder scanned: 20 compatible files found.',
        '8 indexed, 12 with errors.',
        ...failures(8).map((f) => `${f.sourcePath}: ${f.error}`),
        '...and 4 more errors.',
      ],
    ],
  ])('a folder import with %i failures', (count, lines) => {
    const results = [...failures(count), ...Array.from({ length: 20 - count }, (_, i) => ({ sourcePath: `/ok${i}`, error: null }))];
    const report = directoryImportReport({ discoveredCount: 20, importedCount: 20 - count, errorCount: count, results });
    expect(report).toBe(lines === null ? null : lines.join('\n'));
  });
});

describe('wiki list', () => {
  it('names and colours new wikis by the count', () => {
    expect(newWikiInput(3)).toEqual({ name: 'Wiki 4', color: '#ef4444', prompt: '' });
    expect(newWikiInput(5)).toEqual({ name: 'Wiki 6', color: '#38bdf8', prompt: '' });
    expect(newWikiInput(0)).toEqual({ name: 'Wiki 1', color: '#38bdf8', prompt: '' });
  });

  it('searches trimmed and lower-cased, an empty search listing all', () => {
    const wikis = [{ name: 'Ventas Q3' }, { name: 'ÁREA Legal' }, { name: 'Producto' }];
    expect(filterWikis(wikis, normaliseSearch('  q3 '))).toEqual([{ name: 'Ventas Q3' }]);
    expect(filterWikis(wikis, normaliseSearch('área'))).toEqual([{ name: 'ÁREA Legal' }]);
    expect(filterWikis(wikis, normaliseSearch('   '))).toBe(wikis);
  });

  it('shows paths without the extended-length prefix', () => {
    expect(displayPath('\\\\?\\C:\\Docs')).toBe('C:\\Docs');
    expect(displayPath('/home/me/docs')).toBe('/home/me/docs');
  });
});
