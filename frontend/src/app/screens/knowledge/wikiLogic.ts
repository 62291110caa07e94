// The wikis screens' pure rules: the sync summary, the import reports and the search over the wiki list.

import type { RagDirectoryImportResult, RagImportResult, RagRefreshResult } from '../../../lib/api/knowledge';
import { localeTag, t, tp } from '../../../lib/i18n';
import { folderHealth, folderStatusKey, type LinkedFolder as RagLinkedFolder } from '../../../lib/knowledge/folderWatch';

export interface RagProject {
  id: string;
  name: string;
  color: string;
  prompt: string;
  documentCount: number;
  chunkCount: number;
}

export type { FolderStatus, LinkedFolder as RagLinkedFolder } from '../../../lib/knowledge/folderWatch';

/** New wikis take these colours in turn. */
export const WIKI_PALETTE = ['#38bdf8', '#22c55e', '#f59e0b', '#ef4444', '#a855f7'] as const;

export { folderHealth, folderStatusKey };
export type { FolderHealth } from '../../../lib/knowledge/folderWatch';

export type SummaryHealth = 'neutral' | 'attention' | 'syncing' | 'healthy';

export interface FolderReport {
  folders: readonly RagLinkedFolder[];
  error: string | null;
}

export interface SyncSummary {
  text: string;
  health: SummaryHealth;
  /** "N documents in connected folders", when the folders hold any. */
  inFolders: string | null;
}

export function syncSummary(report: FolderReport | undefined, documentCount: number): SyncSummary {
  const line = (text: string, health: SummaryHealth): SyncSummary => {
    const inFolders = (report?.folders ?? []).reduce((sum, folder) => sum + (folder.documentCount || 0), 0);
    return { text, health, inFolders: inFolders > 0 ? tp('rag.ws.docsInFolders', inFolders) : null };
  };
  if (!report) return line(t('rag.ws.checkingFolders'), 'neutral');
  if (report.error !== null) return line(t('rag.ws.checkFailed', { error: report.error }), 'attention');
  const folders = report.folders;
  if (folders.length === 0) {
    return line(t(documentCount > 0 ? 'rag.ws.noFoldersImported' : 'rag.ws.noFolders'), 'neutral');
  }
  const health = folders.map(folderHealth);
  if (folders.some((folder) => folder.status === 'unavailable')) return line(t('rag.ws.unavailable'), 'attention');
  if (health.includes('attention')) return line(t('rag.ws.attention'), 'attention');
  if (health.includes('syncing')) return line(t('rag.ws.syncing'), 'syncing');
  if (health.every((value) => value === 'healthy')) return line(t(folderStatusKey(folders[0]!)), 'healthy');
  return line(t('rag.ws.unknown'), 'neutral');
}

function failureLine(result: RagImportResult): string {
  return `${result.sourcePath}: ${result.error ?? ''}`;
}

/** The report of a file import; null when every file was indexed. */
export function documentsImportReport(results: readonly RagImportResult[]): string | null {
  const failed = results.filter((result) => result.error != null);
  if (failed.length === 0) return null;
  return t('rag.adv.importFailed', {
    failed: failed.length,
    total: results.length,
    list: failed.map(failureLine).join('\n'),
  });
}

/** How many failures a folder import lists one by one. */
export const FOLDER_REPORT_LINES = 8;

/** The report of a folder import; null when nothing failed. */
export function directoryImportReport(result: RagDirectoryImportResult): string | null {
  if (!(result.errorCount > 0)) return null;
  const shown = result.results.filter((entry) => entry.error != null).slice(0, FOLDER_REPORT_LINES);
  const lines = [
    t('rag.adv.folderScanned', { count: result.discoveredCount }),
    t('rag.adv.indexedWithErrors', { imported: result.importedCount, errors: result.errorCount }),
    ...shown.map(failureLine),
  ];
  if (result.errorCount > shown.length) lines.push(t('rag.adv.moreErrors', { count: result.errorCount - shown.length }));
  return lines.join('\n');
}

export function refreshReport(result: RagRefreshResult): string {
  return t('rag.adv.refreshed', {
    refreshed: result.refreshed,
    unchanged: result.unchanged,
    unavailable: result.unavailable,
    errors: result.errors,
  });
}

/** The search as the list compares it: trimmed and lower-cased by the interface language. */
export function normaliseSearch(search: string): string {
  return search.trim().toLocaleLowerCase(localeTag());
}

/** The wikis whose lower-cased name contains the (already normalised) query. */
export function filterWikis<T extends { name: string }>(wikis: readonly T[], query: string): readonly T[] {
  if (query === '') return wikis;
  const tag = localeTag();
  return wikis.filter((wiki) => wiki.name.toLocaleLowerCase(tag).includes(query));
}

/** The name and colour of the next wiki made with "New wiki". */
export function newWikiInput(count: number): { name: string; color: string; prompt: string } {
  return {
    name: t('rag.ws.newName', { n: count + 1 }),
    color: WIKI_PALETTE[count % WIKI_PALETTE.length]!,
    prompt: '',
  };
}

/** The path as shown: without a Windows extended-length prefix. */
export function displayPath(path: string): string {
  if (path.startsWith('\\\\?\\UNC\\')) return `\\\\${path.slice(8)}`;
  if (path.startsWith('\\\\?\\')) return path.slice(4);
  return path;
}

export function formatScore(score: number): string {
  return score.toFixed(3);
}
