import { useEffect } from 'preact/hooks';
import { RecordingsApi } from '../../../lib/api/recordings';
import { t } from '../../../lib/i18n';
import { showNotification } from '../../../lib/notifications';
import { DEFAULT_SUMMARY_TEMPLATE, settingsStore } from '../../../lib/settings';
import { copilotStore } from '../../../lib/stores/copilot';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { libraryStore } from '../../../lib/stores/library';
import { recordingController } from '../../../lib/stores/recording';
import { updatesController } from '../../../lib/updates/controller';
import { openCommandPalette } from '../../App';
import { openSettingsWindow, SettingsWindow } from '../settings/SettingsWindow';
import { ConsultationSetup, type ConsultationProject } from '../workspace/ConsultationSetup';
import { FooterDock } from '../workspace/FooterDock';
import { ReadyView } from '../workspace/ReadyView';
import { RecordingView } from '../workspace/RecordingView';
import { Workspace } from '../workspace/Workspace';
import {
  applyInstructions,
  currentView,
  openConsultation,
  openKnowledge,
  setConsultationProject,
  setSelectedProject,
  workspaceStore,
} from '../workspace/workspaceStore';
import './home.css';

function pickerProjects(): ConsultationProject[] {
  return knowledgeStore.projects.value.flatMap((p) =>
    typeof p.id === 'string' && typeof p.name === 'string'
      ? [
          {
            id: p.id,
            name: p.name,
            color: typeof p.color === 'string' ? p.color : undefined,
            documentCount: typeof p.documentCount === 'number' ? p.documentCount : 0,
            prompt: typeof p.prompt === 'string' ? p.prompt : '',
          },
        ]
      : [],
  );
}

function renameRecording(id: string, title: string): void {
  RecordingsApi.renameRecording(id, title).then(
    (updated) => {
      libraryStore.recordings.value = libraryStore.recordings.value.map((r) => (r.id === id ? updated : r));
    },
    (error: unknown) => showNotification(String(error), 'error'),
  );
}

function deleteRecording(id: string): void {
  RecordingsApi.deleteRecording(id).then(
    () => {
      libraryStore.recordings.value = libraryStore.recordings.value.filter((r) => r.id !== id);
      if (libraryStore.selectedId.value === id) libraryStore.select(null);
    },
    (error: unknown) => showNotification(String(error), 'error'),
  );
}

/** The main window's screen: the workspace with its dock, and the settings window. */
export function HomeScreen() {
  useEffect(() => {
    const unmountUpdates = updatesController.mount();
    const detach = recordingController.attach();
    RecordingsApi.loadRecordings().then(
      (list) => {
        libraryStore.recordings.value = list;
      },
      (error: unknown) => console.warn('[library] load_recordings failed:', error),
    );
    return () => {
      detach();
      unmountUpdates();
    };
  }, []);

  const controller = recordingController;
  const state = controller.state.value;
  const view = currentView.value;
  const coach = settingsStore.coach.value;
  const copilotOn = coach.enabled === true;
  const ragEnabled = coach.ragEnabled !== false;
  const summary = settingsStore.config.value.meetingSummary as { executivePromptTemplate?: unknown } | undefined;
  const template =
    typeof summary?.executivePromptTemplate === 'string' && summary.executivePromptTemplate.trim() !== ''
      ? summary.executivePromptTemplate
      : DEFAULT_SUMMARY_TEMPLATE;
  const projects = pickerProjects();
  const selected = libraryStore.recordings.value.find((r) => r.id === libraryStore.selectedId.value) ?? null;
  const activeWiki = projects.find((p) => p.id === knowledgeStore.activeProjectId.value) ?? null;

  return (
    <div class="home">
      <Workspace
        view={view}
        recording={state}
        selectedId={selected?.id ?? null}
        activeWikiName={activeWiki?.name ?? null}
        onBackToLive={() => libraryStore.select(null)}
        copilotPanelState={!copilotOn || view === 'knowledge' ? 'hidden' : copilotStore.panelOpen.value ? 'open' : 'collapsed'}
        playbackView={
          selected && (
            <RecordingView
              key={selected.id}
              recording={selected}
              log={[]}
              retitling={false}
              transcribing={false}
              summaryTemplate={template}
              onDelete={deleteRecording}
              onRename={renameRecording}
            />
          )
        }
        readyView={
          <ReadyView
            projects={projects}
            selectedProjectId={knowledgeStore.selectedProjectId.value}
            onProjectChange={(id) => setSelectedProject(id, state.isRecording)}
            onManageKnowledge={openKnowledge}
            folders={[]}
            recordFolderId={controller.recordFolderId.value}
            onRecordFolderChange={(id) => (controller.recordFolderId.value = id)}
            copilotOn={copilotOn}
            ragEnabled={ragEnabled}
            onConsult={() => (copilotOn ? openConsultation() : openSettingsWindow('coach'))}
            onOpenCopilotSettings={() => openSettingsWindow('coach')}
            unavailable={controller.unavailable.value}
            unavailableReason={controller.unavailableReason.value}
          />
        }
        consultationView={
          <ConsultationSetup
            projects={projects}
            projectId={workspaceStore.consultationProjectId.value}
            onProjectChange={(id) => setConsultationProject(id, state.isRecording)}
            onManageKnowledge={openKnowledge}
            ragEnabled={ragEnabled}
            document={copilotStore.systemDocument.value}
            draft={workspaceStore.draftDocument.value}
            onDraftChange={(text) => (workspaceStore.draftDocument.value = text)}
            onApply={applyInstructions}
          />
        }
        dock={
          <FooterDock
            view={view}
            state={state}
            analyser={controller.capture.analyserRef.value}
            streaming={false}
            unavailable={controller.unavailable.value}
            unavailableReason={controller.unavailableReason.value}
            onToggle={() => controller.toggle()}
            onPause={() => controller.pause()}
            onResume={() => controller.resume()}
            onConfigureAudio={() => openSettingsWindow('recording')}
            onOpenPalette={openCommandPalette}
          />
        }
      />
      <SettingsWindow
        lockHeld={controller.lockHeld.value}
        recording={state.isRecording}
        releasePending={controller.releasePending.value}
        abortPending={controller.abortPending.value}
        onRetryCaptureRelease={() => void controller.retryRelease()}
      />
    </div>
  );
}
