// Which special view the workspace shows (the wikis screen, the consultation
// setup) and the consultation's own slots: its wiki and the working copy of
// the instructions. The main window owns it for the life of the page.

import { computed, signal } from '@preact/signals';
import { copilotStore } from '../../../lib/stores/copilot';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { workspaceView } from './layout';

export const workspaceStore = {
  knowledgeOpen: signal(false),
  consultationOpen: signal(false),
  /** The wiki the consultation view asks. */
  consultationProjectId: signal<string | null>(null),
  /** The consultation's working copy of the instructions. */
  draftDocument: signal(''),
};

export const currentView = computed(() =>
  workspaceView(workspaceStore.knowledgeOpen.value, workspaceStore.consultationOpen.value),
);

export function openConsultation(): void {
  workspaceStore.knowledgeOpen.value = false;
  workspaceStore.consultationOpen.value = true;
  workspaceStore.consultationProjectId.value = knowledgeStore.selectedProjectId.value;
  workspaceStore.draftDocument.value = copilotStore.systemDocument.value;
  copilotStore.panelOpen.value = true;
}

export function openKnowledge(): void {
  workspaceStore.knowledgeOpen.value = true;
}

/** The consultation's wiki; while nothing records, also the wiki of the next recording. */
export function setConsultationProject(id: string | null, recording: boolean): void {
  workspaceStore.consultationProjectId.value = id;
  if (!recording) knowledgeStore.selectedProjectId.value = id;
}

/** The ready view's wiki; while nothing records, the consultation follows it. */
export function setSelectedProject(id: string | null, recording: boolean): void {
  knowledgeStore.selectedProjectId.value = id;
  if (!recording) workspaceStore.consultationProjectId.value = id;
}

/** The applied instructions: the copilot's document and the working copy change together. */
export function applyInstructions(text: string): void {
  copilotStore.systemDocument.value = text;
  workspaceStore.draftDocument.value = text;
}
