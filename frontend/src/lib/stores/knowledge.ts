// The knowledge projects (wikis to the user) and which of them is in force,
// shared by the recording controls, the knowledge screen and the copilot.

import { signal } from '@preact/signals';
import type { JsonObject } from '../api/common';

export const knowledgeStore = {
  /** As `rag_list_projects` lists them. */
  projects: signal<readonly JsonObject[]>([]),
  /** The project the next recording will use, or null. */
  selectedProjectId: signal<string | null>(null),
  /** The project of the running recording, or null when none runs or it has none. */
  activeProjectId: signal<string | null>(null),
};
