// The wikis workspace in its two hosts: the main window's knowledge view,
// with its back button, and the settings window's "Wikis" section. Both hand
// the workspace the shared project list and take back its reloads.

import { useEffect } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import { recordingController } from '../../../lib/stores/recording';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { WikisWorkspace } from './WikisWorkspace';
import type { RagProject } from './wikiLogic';

export interface KnowledgeHostProps {
  /** Opens a copilot consultation with the wiki (the main window's wiring). */
  onTry?: (projectId: string) => void;
}

function isRecording(): boolean {
  return recordingController.state.peek().isRecording;
}

const changeProjects = (list: RagProject[], token: number) =>
  knowledgeStore.applyProjects(list as unknown as JsonObject[], token, isRecording());

/** Lists the wikis once when a host opens, so that it never starts from a stale or empty list. */
function useInitialList() {
  useEffect(() => {
    void knowledgeStore.refreshProjects(isRecording);
  }, []);
}

function hostProps() {
  const active = knowledgeStore.activeProjectId.value;
  return {
    projects: knowledgeStore.projects.value as unknown as RagProject[],
    onProjectsRefreshStart: () => knowledgeStore.beginRefresh(),
    onProjectsChange: changeProjects,
    initialProjectId: active ?? knowledgeStore.selectedProjectId.value,
    protectedProjectId: active,
  };
}

/** The main window's knowledge view. */
export function KnowledgeView({ onTry }: KnowledgeHostProps) {
  useInitialList();
  return <WikisWorkspace {...hostProps()} onTry={onTry} onClose={() => knowledgeStore.closeView()} />;
}

/** The settings window's "Wikis" section: the same workspace without the back button. */
export function WikisSettingsSection({ onTry }: KnowledgeHostProps) {
  useInitialList();
  return <WikisWorkspace {...hostProps()} onTry={onTry} />;
}
