// The folder tree as the sidebar shows it, derived from the back end's flat
// folder list. The list comes from a file the user never sees, but it may
// still hold folders whose parent vanished or whose parents form a cycle;
// every walk here is bounded by a visited set so that such a list can never
// hang the page.

import type { Folder } from '../api/folders';
import type { Recording } from '../api/recordings';

/** "all", "none" (recordings in no listed folder) or one folder with everything below it. */
export type LibraryFilter = 'all' | 'none' | { folderId: string };

export interface FolderNode {
  folder: Folder;
  depth: number;
  children: FolderNode[];
}

export const FOLDER_COLORS = [
  { id: 'blue', value: '#3b82f6' },
  { id: 'mint', value: '#10b981' },
  { id: 'amber', value: '#f59e0b' },
  { id: 'rose', value: '#f43f5e' },
  { id: 'violet', value: '#8b5cf6' },
  { id: 'cyan', value: '#06b6d4' },
  { id: 'orange', value: '#f97316' },
  { id: 'slate', value: '#64748b' },
] as const;

export function filtersEqual(a: LibraryFilter, b: LibraryFilter): boolean {
  if (typeof a === 'string' || typeof b === 'string') return a === b;
  return a.folderId === b.folderId;
}

// The web view's own locale, not the page language: names sort the way the
// rest of the desktop sorts them.
const nameOrder = new Intl.Collator(undefined, { sensitivity: 'base' });

/**
 * Folders under their parents, siblings by position then name. A folder whose
 * parent is not listed sits at the top level; folders reachable only through
 * a cycle of parents are left out.
 */
export function buildTree(folders: readonly Folder[]): FolderNode[] {
  const listed = new Set(folders.map((folder) => folder.id));
  const byParent = new Map<string | null, Folder[]>();
  for (const folder of folders) {
    const key = folder.parentId !== null && listed.has(folder.parentId) ? folder.parentId : null;
    const siblings = byParent.get(key);
    if (siblings) siblings.push(folder);
    else byParent.set(key, [folder]);
  }
  for (const siblings of byParent.values()) {
    siblings.sort((a, b) => a.position - b.position || nameOrder.compare(a.name, b.name));
  }
  const emitted = new Set<string>();
  const walk = (key: string | null, depth: number): FolderNode[] => {
    const nodes: FolderNode[] = [];
    for (const folder of byParent.get(key) ?? []) {
      if (emitted.has(folder.id)) continue;
      emitted.add(folder.id);
      nodes.push({ folder, depth, children: walk(folder.id, depth + 1) });
    }
    return nodes;
  };
  return walk(null, 0);
}

/** Every node depth-first; nodes below a collapsed id are skipped when `collapsed` is given. */
export function flattenTree(nodes: readonly FolderNode[], collapsed?: ReadonlySet<string>): FolderNode[] {
  const out: FolderNode[] = [];
  const visit = (list: readonly FolderNode[]) => {
    for (const node of list) {
      out.push(node);
      if (!collapsed?.has(node.folder.id)) visit(node.children);
    }
  };
  visit(nodes);
  return out;
}

/** The folder and every folder below it, by parent links. */
export function descendantIds(folders: readonly Folder[], id: string): Set<string> {
  const found = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const folder of folders) {
      if (folder.parentId !== null && found.has(folder.parentId) && !found.has(folder.id)) {
        found.add(folder.id);
        grew = true;
      }
    }
  }
  return found;
}

/** Whether `id` may move under `target` (null: the top level, always allowed). */
export function canMoveFolder(folders: readonly Folder[], id: string, target: string | null): boolean {
  if (target === null) return true;
  if (!folders.some((folder) => folder.id === target)) return false;
  return !descendantIds(folders, id).has(target);
}

/** Names from the top down joined by "/"; "" for an unknown id. */
export function folderPath(folders: readonly Folder[], id: string): string {
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const names: string[] = [];
  const seen = new Set<string>();
  let current = byId.get(id);
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    names.unshift(current.name);
    current = current.parentId === null ? undefined : byId.get(current.parentId);
  }
  return names.join('/');
}

export interface FolderCounts {
  total: number;
  /** Recordings in no folder, or in one that is not listed. */
  unfiled: number;
  /** Per folder: its own recordings and those of every folder below it. */
  byFolder: Map<string, number>;
}

export function countRecordings(tree: readonly FolderNode[], folders: readonly Folder[], recordings: readonly Recording[]): FolderCounts {
  const listed = new Set(folders.map((folder) => folder.id));
  const direct = new Map<string, number>();
  let unfiled = 0;
  for (const recording of recordings) {
    const id = recording.folderId;
    if (id !== undefined && listed.has(id)) direct.set(id, (direct.get(id) ?? 0) + 1);
    else unfiled += 1;
  }
  const byFolder = new Map<string, number>();
  const sum = (node: FolderNode): number => {
    let count = direct.get(node.folder.id) ?? 0;
    for (const child of node.children) count += sum(child);
    byFolder.set(node.folder.id, count);
    return count;
  };
  tree.forEach(sum);
  return { total: recordings.length, unfiled, byFolder };
}

/**
 * Each recording's title lower-cased, kept with the title it came from: a
 * keystroke in the search lower-cases only titles it has not seen.
 */
const lowerTitles = new WeakMap<Recording, { title: string; lower: string }>();

function lowerTitle(recording: Recording): string {
  const cached = lowerTitles.get(recording);
  if (cached && cached.title === recording.title) return cached.lower;
  const lower = recording.title.toLowerCase();
  lowerTitles.set(recording, { title: recording.title, lower });
  return lower;
}

/** The recordings of a view, then those whose lower-cased title contains the search as typed. */
export function filterRecordings(
  recordings: readonly Recording[],
  folders: readonly Folder[],
  filter: LibraryFilter,
  search: string,
): Recording[] {
  let shown: Recording[];
  if (filter === 'all') {
    shown = [...recordings];
  } else if (filter === 'none') {
    const listed = new Set(folders.map((folder) => folder.id));
    shown = recordings.filter((recording) => recording.folderId === undefined || !listed.has(recording.folderId));
  } else {
    const below = descendantIds(folders, filter.folderId);
    shown = recordings.filter((recording) => recording.folderId !== undefined && below.has(recording.folderId));
  }
  if (search.trim() === '') return shown;
  const needle = search.toLowerCase();
  return shown.filter((recording) => lowerTitle(recording).includes(needle));
}
