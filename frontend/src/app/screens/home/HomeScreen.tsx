import { effect, untracked } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { liveCaptions, transcriptionLog } from '../../../lib/captions';
import { cloudCredits, copilotCredits } from '../../../lib/credits';
import { DEFAULT_SUMMARY_TEMPLATE, settingsStore } from '../../../lib/settings';
import { copilotStore } from '../../../lib/stores/copilot';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { libraryStore } from '../../../lib/stores/library';
import { recordingController } from '../../../lib/stores/recording';
import { closeSettingsWindow, openSettingsWindow, type SettingsSection } from '../../../lib/stores/settingsWindow';
import { updatesController } from '../../../lib/updates/controller';
import { openCommandPalette } from '../../App';
import { CopilotColumn } from '../copilot/CopilotColumn';
import { EnginePanel } from '../engine/EnginePanel';
import { useLinkedFolderWatch } from '../knowledge/folderWatch';
import { KnowledgeView, WikisSettingsSection } from '../knowledge/KnowledgeView';
import { LibrarySidebar, LibrarySummaryDialog } from '../library/LibrarySidebar';
import { attachLive, CreditBanner, CreditPill, LiveRecordingPanel, PackPicker } from '../live';
import { countWords } from '../onboarding/opening';
import { linkTestCall, onboardingTestCall } from '../onboarding/session';
import { ConsultationSetup, type ConsultationProject } from '../workspace/ConsultationSetup';
import { FooterDock, type FooterDockProps } from '../workspace/FooterDock';
import { ReadyView } from '../workspace/ReadyView';
import { RecordingView } from '../workspace/RecordingView';
import { Workspace, type WorkspaceProps } from '../workspace/Workspace';
import { SettingsHost } from './SettingsHost';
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

/**
 * Every change of the record folder goes through the copilot session: a
 * folder linked to a wiki makes that wiki the next recording's.
 */
function changeRecordFolder(id: string | null): void {
  const session = copilotStore.session.peek();
  if (session) session.changeRecordFolder(id, libraryStore.controller.folders.peek());
  else recordingController.recordFolderId.value = id;
}

// Only these two read the recording's state, so a change of it draws the
// workspace's frame and the dock again but not the screen that made their
// regions: those come down as the same elements and are skipped. They read it
// without its clock, which ticks four times a second: only the times shown
// follow that.

function RecordingWorkspace(props: Omit<WorkspaceProps, 'recording' | 'elapsed'>) {
  return <Workspace {...props} recording={recordingController.status.value} elapsed={recordingController.duration} />;
}

function RecordingDock(props: Omit<FooterDockProps, 'state' | 'elapsed' | 'analyser'>) {
  const controller = recordingController;
  return (
    <FooterDock
      {...props}
      state={controller.status.value}
      elapsed={controller.duration}
      analyser={controller.capture.analyserRef.value}
    />
  );
}

/** The main window's screen: the library, the workspace with its dock, Tavrel, and the settings window. */
export function HomeScreen() {
  useEffect(() => {
    const unmountUpdates = updatesController.mount();
    const detach = recordingController.attach();
    const detachLive = attachLive(recordingController.active);
    // The wiki picker and the copilot need the wikis before any wikis view opens.
    void knowledgeStore.refreshProjects(() => recordingController.state.peek().isRecording);
    // The copilot reads the running recording's captions.
    const stopTranscript = effect(() => {
      copilotStore.transcript.finalTranscript.value = liveCaptions.finalTranscript.value;
      copilotStore.transcript.utterances.value = liveCaptions.liveUtterances.value;
    });
    copilotStore.connectCredits(copilotCredits);
    libraryStore.mount({
      recordFolder: recordingController.recordFolderId,
      recordingActive: recordingController.active,
      hooks: {
        liveTranscript: () =>
          liveCaptions.finished().then((live) => ({ finalTranscript: live.transcript, utterances: live.utterances })),
        refreshCredits: () => void cloudCredits.refresh(),
        markCreditsExhausted: () => cloudCredits.markExhausted(),
        markCreditsPaused: () => cloudCredits.markPaused(),
        log: (entry) => transcriptionLog.add(entry),
        closeViews: () => copilotStore.session.peek()?.closeViews(),
        changeRecordFolder,
      },
    });
    const unmountCopilot = copilotStore.mount({ openSettings: (section) => openSettingsWindow(section as SettingsSection) });
    // A record folder that left the folder list is let go.
    const stopFolders = effect(() => {
      const folders = libraryStore.controller.folders.value;
      untracked(() => copilotStore.session.value?.foldersChanged(folders));
    });
    // The first-run test call counts what the captions heard and the copilot suggested.
    linkTestCall({
      cardCount: () => copilotStore.session.peek()?.loop.suggestions.peek().length ?? 0,
      triggerNow: () => void copilotStore.session.peek()?.loop.triggerNow(),
      words: () => countWords(liveCaptions.liveUtterances.peek(), liveCaptions.finalTranscript.peek()),
    });
    return () => {
      stopFolders();
      unmountCopilot();
      stopTranscript();
      detachLive();
      detach();
      unmountUpdates();
    };
  }, []);

  const controller = recordingController;
  const library = libraryStore.controller;
  const session = copilotStore.session.value;
  const view = session?.workspaceView.value ?? 'meeting';
  const coach = settingsStore.coach.value;
  const copilotOn = coach.enabled === true;
  const ragEnabled = coach.ragEnabled !== false;
  const summary = settingsStore.config.value.meetingSummary as { executivePromptTemplate?: unknown } | undefined;
  const template =
    typeof summary?.executivePromptTemplate === 'string' && summary.executivePromptTemplate.trim() !== ''
      ? summary.executivePromptTemplate
      : DEFAULT_SUMMARY_TEMPLATE;
  const projects = pickerProjects();
  const selected = library.selected.value;
  const activeWiki = projects.find((p) => p.id === knowledgeStore.activeProjectId.value) ?? null;
  const readyFolders = useLinkedFolderWatch(knowledgeStore.selectedProjectId.value);
  const consultationFolders = useLinkedFolderWatch(session?.consultationProjectId.value ?? null);
  // The test call's recording is driven by the setup: no pause or save while it runs or is being discarded.
  const testPhase = onboardingTestCall.phase.value;
  const testCallRunning = testPhase === 'test' || testPhase === 'result';

  return (
    <div class="home">
      <CreditBanner />
      <RecordingWorkspace
        view={view}
        selectedId={selected?.id ?? null}
        activeWikiName={activeWiki?.name ?? null}
        onBackToLive={() => {
          session?.closeViews();
          libraryStore.select(null);
        }}
        liveView={<LiveRecordingPanel />}
        sidebar={<LibrarySidebar onOpenKnowledge={() => session?.openKnowledge()} knowledgeOpen={view === 'knowledge'} />}
        knowledgeView={<KnowledgeView onTry={(id) => session?.tryProject(id)} />}
        copilotPanel={<CopilotColumn />}
        copilotPanelState={session?.panelState.value ?? 'hidden'}
        playbackView={
          selected && (
            <RecordingView
              key={selected.id}
              recording={selected}
              log={transcriptionLog.entries.value}
              retitling={library.retitling.value}
              transcribing={library.transcribing.value}
              summaryTemplate={template}
              onDelete={(id) => void library.deleteOne(id)}
              onRename={(id, title) => void library.rename(id, title)}
              onReTitle={(recording) => void library.retitle(recording)}
              onTranscribe={(recording) => void library.transcribe(recording)}
              onOpenSummary={(recording) => library.openSummary(recording)}
            />
          )
        }
        readyView={
          <ReadyView
            projects={projects}
            selectedProjectId={knowledgeStore.selectedProjectId.value}
            onProjectChange={(id) => session?.selectProject(id)}
            projectFolders={{ folders: readyFolders.folders.value, error: readyFolders.error.value }}
            onManageKnowledge={() => session?.openKnowledge()}
            folders={library.folders.value}
            recordFolderId={controller.recordFolderId.value}
            onRecordFolderChange={changeRecordFolder}
            copilotOn={copilotOn}
            ragEnabled={ragEnabled}
            onConsult={() => session?.consult()}
            onOpenCopilotSettings={() => openSettingsWindow('coach')}
            unavailable={controller.unavailable.value}
            unavailableReason={controller.unavailableReason.value}
          />
        }
        consultationView={
          session && (
            <ConsultationSetup
              projects={projects}
              projectId={session.consultationProjectId.value}
              onProjectChange={(id) => session.selectConsultationProject(id)}
              projectFolders={{ folders: consultationFolders.folders.value, error: consultationFolders.error.value }}
              onManageKnowledge={() => session.openKnowledge()}
              ragEnabled={ragEnabled}
              document={copilotStore.systemDocument.value}
              draft={session.draftDocument.value}
              onDraftChange={(text) => session.changeDraft(text)}
              onApply={(text) => session.changeDocument(text)}
            />
          )
        }
        dock={
          <RecordingDock
            view={view}
            streaming={liveCaptions.connected.value}
            unavailable={controller.unavailable.value}
            unavailableReason={controller.unavailableReason.value}
            onToggle={() => controller.toggle()}
            onPause={() => controller.pause()}
            onResume={() => controller.resume()}
            onConfigureAudio={() => openSettingsWindow('recording')}
            onOpenPalette={openCommandPalette}
            testCall={testCallRunning}
            credits={<CreditPill />}
          />
        }
      />
      <SettingsHost
        purchase={<PackPicker />}
        wikis={
          <WikisSettingsSection
            onTry={(id) => {
              // The consultation opens in the main window: the settings window must not stay over it.
              closeSettingsWindow();
              session?.tryProject(id);
            }}
          />
        }
        renderEnginePanel={(model, choose) => <EnginePanel preferredModel={model ?? null} onPreferredModelChange={choose} />}
      />
      <LibrarySummaryDialog />
    </div>
  );
}
