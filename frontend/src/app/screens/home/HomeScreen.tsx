import { useEffect } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { libraryStore } from '../../../lib/stores/library';
import { recordingController } from '../../../lib/stores/recording';
import { updatesController } from '../../../lib/updates/controller';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import { copilotStore } from '../../../lib/stores/copilot';
import { CopilotColumn } from '../copilot/CopilotColumn';
import { EnginePanel } from '../engine/EnginePanel';
import { KnowledgeView, WikisSettingsSection } from '../knowledge/KnowledgeView';
import { LibrarySidebar, LibrarySummaryDialog } from '../library/LibrarySidebar';
import { SettingsHost } from '../settings/SettingsHost';
import { openSettingsWindow, type SettingsSection } from '../settings/SettingsWindow';
import { CaptureDock } from './CaptureDock';
import './home.css';

/** The main window's screen: what it shows until the workspace's screens take its place, and the dock. */
export function HomeScreen() {
  useEffect(() => {
    const unmountUpdates = updatesController.mount();
    const detach = recordingController.attach();
    libraryStore.mount({ recordFolder: recordingController.recordFolderId, recordingActive: recordingController.active });
    const unmountCopilot = copilotStore.mount({ openSettings: (section) => openSettingsWindow(section as SettingsSection) });
    return () => {
      unmountCopilot();
      detach();
      unmountUpdates();
    };
  }, []);

  const controller = recordingController;
  return (
    <div class="home">
      <LibrarySidebar />
      {knowledgeStore.viewOpen.value ? (
        <KnowledgeView />
      ) : (
        <section class="first-screen">
          <h1 class="first-screen__title">Sonvale</h1>
          <ConnectionStatus />
          <button type="button" class="button" onClick={() => knowledgeStore.openView()}>
            {t('sb.knowledgeBases')}
          </button>
        </section>
      )}
      <CopilotColumn />
      <CaptureDock
        state={controller.state.value}
        analyser={controller.capture.analyserRef.value}
        streaming={false}
        unavailable={controller.unavailable.value}
        unavailableReason={controller.unavailableReason.value}
        onToggle={() => controller.toggle()}
        onPause={() => controller.pause()}
        onResume={() => controller.resume()}
        onConfigureAudio={() => openSettingsWindow('recording')}
      />
      <SettingsHost
        wikis={<WikisSettingsSection />}
        renderEnginePanel={(model, choose) => <EnginePanel preferredModel={model ?? null} onPreferredModelChange={choose} />}
      />
      <LibrarySummaryDialog />
    </div>
  );
}
