// The linked-folder watch: keeps the linked folders of one project current by
// listening to "rag:folders-changed".
//
// Guarantees:
// - Only events for the watched project reload it.
// - An answer is applied only while its project is still the watched one and
//   no newer load has started (a generation and a request number), so a late
//   answer for an earlier project or an older request is dropped.
// - Leaving (another project, or `dispose`) ends the subscription.

import { signal, type ReadonlySignal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import type { Unsubscribe } from '../../../lib/bridge';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { errorText, type RagLinkedFolder } from './wikiLogic';

export interface FolderWatchBackend {
  listFolders(projectId: string): Promise<unknown>;
  subscribe(callback: (payload: { projectId: string }) => void): Promise<Unsubscribe>;
}

const pageBackend: FolderWatchBackend = {
  listFolders: (projectId) => KnowledgeApi.ragListFolders(projectId),
  subscribe: (callback) => KnowledgeApi.subscribeRagFolders(callback),
};

export class LinkedFolderWatch {
  private readonly list = signal<readonly RagLinkedFolder[]>([]);
  private readonly failure = signal<string | null>(null);
  readonly folders: ReadonlySignal<readonly RagLinkedFolder[]> = this.list;
  readonly error: ReadonlySignal<string | null> = this.failure;

  private projectId: string | null = null;
  private generation = 0;
  private request = 0;
  private unsubscribe: Unsubscribe | null = null;

  constructor(private readonly backend: FolderWatchBackend = pageBackend) {}

  get project(): string | null {
    return this.projectId;
  }

  setProject(projectId: string | null): void {
    if (projectId === this.projectId) return;
    this.leave();
    this.projectId = projectId;
    this.list.value = [];
    this.failure.value = null;
    if (projectId === null) return;
    const generation = this.generation;
    void this.reload();
    this.backend
      .subscribe((payload) => {
        if (generation === this.generation && payload?.projectId === projectId) void this.reload();
      })
      .then(
        (unsubscribe) => {
          if (generation === this.generation) this.unsubscribe = unsubscribe;
          else unsubscribe();
        },
        (error: unknown) => {
          if (generation === this.generation) this.failure.value = errorText(error);
        },
      );
  }

  /** Lists the folders again; resolves once the answer is applied or dropped. */
  async reload(): Promise<void> {
    const projectId = this.projectId;
    if (projectId === null) return;
    const generation = this.generation;
    const request = ++this.request;
    const current = () => generation === this.generation && request === this.request;
    try {
      const folders = await this.backend.listFolders(projectId);
      if (!current()) return;
      this.list.value = Array.isArray(folders) ? (folders as RagLinkedFolder[]) : [];
      this.failure.value = null;
    } catch (error) {
      if (current()) this.failure.value = errorText(error);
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

/** A watch that follows `projectId` for as long as the calling component is mounted. */
export function useLinkedFolderWatch(projectId: string | null, backend?: FolderWatchBackend): LinkedFolderWatch {
  const [watch] = useState(() => new LinkedFolderWatch(backend));
  useEffect(() => {
    watch.setProject(projectId);
  }, [watch, projectId]);
  useEffect(() => () => watch.dispose(), [watch]);
  return watch;
}
