// The knowledge projects (wikis to the user) and which of them is in force,
// shared by the recording controls, the knowledge screen and the copilot.

import { signal } from '@preact/signals';
import type { JsonObject } from '../api/common';
import { KnowledgeApi } from '../api/knowledge';

const projects = signal<readonly JsonObject[]>([]);
const selectedProjectId = signal<string | null>(null);
const activeProjectId = signal<string | null>(null);
const viewOpen = signal(false);
let latestRefresh = 0;

export const knowledgeStore = {
  /** As `rag_list_projects` lists them. */
  projects,
  /** The project the next recording will use, or null. */
  selectedProjectId,
  /** The project of the running recording, or null when none runs or it has none. */
  activeProjectId,
  /** The main window's knowledge view is shown. */
  viewOpen,

  openView(): void {
    viewOpen.value = true;
  },

  closeView(): void {
    viewOpen.value = false;
  },

  /** Lists the wikis again (a numbered refresh); a failure is only logged. */
  refreshProjects(recording: () => boolean): Promise<void> {
    const token = knowledgeStore.beginRefresh();
    return KnowledgeApi.ragListProjects().then(
      (list) => knowledgeStore.applyProjects(list, token, recording()),
      (error: unknown) => console.warn('[wikis] rag_list_projects failed:', error),
    );
  },

  /** Starts a numbered refresh of the list; only the newest one's list is taken. */
  beginRefresh(): number {
    latestRefresh += 1;
    return latestRefresh;
  },

  /**
   * Takes a new list unless it belongs to a refresh that a newer one
   * overtook. Ids that left the list are let go, except the active project
   * while `recording`: it stays in force until the recording ends.
   */
  applyProjects(list: readonly JsonObject[], token?: number, recording = false): void {
    if (token !== undefined && token !== latestRefresh) return;
    projects.value = list;
    const listed = (id: string | null) => id !== null && list.some((project) => project.id === id);
    if (!listed(selectedProjectId.peek())) selectedProjectId.value = null;
    if (!recording && !listed(activeProjectId.peek())) activeProjectId.value = null;
  },
};
