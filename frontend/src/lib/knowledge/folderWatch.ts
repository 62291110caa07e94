// The linked-folder watch: keeps the linked folders of one knowledge project
// current by listening to "rag:folders-changed", with the health and status
// words that the live view, the wiki picker and the wikis screens show.
//
// Guarantees: only the newest load for the current project is applied; an
// answer for an earlier project or an older request is dropped, and so is
// every answer once the watch moved on or was disposed.

import { signal, type ReadonlySignal } from '@preact/signals';
import { KnowledgeApi } from '../api/knowledge';
import type { Unsubscribe } from '../bridge';
import type { TranslationKey } from '../i18n';
import { errorText } from '../errors';

export type FolderStatus = 'indexing' | 'watching' | 'error' | 'unavailable';
export type FolderHealth = 'attention' | 'syncing' | 'healthy' | 'unknown';

export interface LinkedFolder {
  id: string;
  projectId?: string;
  path: string;
  status: FolderStatus | string;
  lastSyncedAt?: string | null;
  lastError?: string | null;
  documentCount: number;
  errorCount: number;
}

/** What the health and the status words read of a folder. */
export interface FolderState {
  status: FolderStatus | string;
  lastError?: string | null;
  errorCount?: number;
}

const needsReview = (folder: FolderState) =>
  (typeof folder.lastError === 'string' && folder.lastError !== '') || (folder.errorCount ?? 0) > 0;

export function folderHealth(folder: FolderState): FolderHealth {
  if (folder.status === 'unavailable' || folder.status === 'error' || needsReview(folder)) return 'attention';
  if (folder.status === 'indexing') return 'syncing';
  if (folder.status === 'watching') return 'healthy';
  return 'unknown';
}

export function folderStatusKey(folder: FolderState): TranslationKey {
  switch (folder.status) {
    case 'watching':
      return needsReview(folder) ? 'rag.folder.attention' : 'rag.folder.upToDate';
    case 'indexing':
      return 'rag.folder.updating';
    case 'unavailable':
      return 'rag.folder.unavailable';
    case 'error':
      return 'rag.folder.attention';
    default:
      return needsReview(folder) ? 'rag.folder.attention' : 'rag.folder.unknown';
  }
}

export interface FolderWatchServices {
  list(projectId: string): Promise<LinkedFolder[]>;
  subscribe(callback: (payload: { projectId: string }) => void): Promise<Unsubscribe>;
}

export const pageFolderServices: FolderWatchServices = {
  list: (projectId) => KnowledgeApi.ragListFolders(projectId) as unknown as Promise<LinkedFolder[]>,
  subscribe: (callback) => KnowledgeApi.subscribeRagFolders(callback),
};

export class LinkedFolderWatch {
  private readonly foldersSignal = signal<readonly LinkedFolder[]>([]);
  private readonly errorSignal = signal<string | null>(null);
  private projectId: string | null = null;
  private generation = 0;
  private request = 0;
  private unsubscribe: Unsubscribe | null = null;

  readonly folders: ReadonlySignal<readonly LinkedFolder[]> = this.foldersSignal;
  readonly error: ReadonlySignal<string | null> = this.errorSignal;

  constructor(private readonly services: FolderWatchServices = pageFolderServices) {}

  /** Follows another project (or none); the same id again changes nothing. */
  setProject(projectId: string | null): void {
    if (projectId === this.projectId && this.generation > 0) return;
    this.leave();
    this.projectId = projectId;
    this.foldersSignal.value = [];
    this.errorSignal.value = null;
    if (projectId === null) return;
    const generation = this.generation;
    void this.reload();
    this.services
      .subscribe((payload) => {
        if (generation === this.generation && payload?.projectId === projectId) void this.reload();
      })
      .then(
        (off) => {
          if (generation === this.generation) this.unsubscribe = off;
          else off();
        },
        (error: unknown) => {
          if (generation === this.generation) this.errorSignal.value = errorText(error);
        },
      );
  }

  async reload(): Promise<void> {
    const projectId = this.projectId;
    if (projectId === null) return;
    const generation = this.generation;
    const request = ++this.request;
    const fresh = () => generation === this.generation && request === this.request;
    try {
      const folders = await this.services.list(projectId);
      if (!fresh()) return;
      this.foldersSignal.value = Array.isArray(folders) ? folders : [];
      this.errorSignal.value = null;
    } catch (error) {
      if (fresh()) this.errorSignal.value = errorText(error);
    }
  }

  dispose(): void {
    this.leave();
    this.projectId = null;
  }

  private leave(): void {
    this.generation += 1;
    this.unsubscribe?.();
    this.unsubscribe = null;
  }
}
