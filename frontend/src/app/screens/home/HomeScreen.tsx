import { useEffect } from 'preact/hooks';
import { recordingController } from '../../../lib/stores/recording';
import { updatesController } from '../../../lib/updates/controller';
import { libraryStore } from '../../../lib/stores/library';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import { LibrarySidebar, LibrarySummaryDialog } from '../library/LibrarySidebar';
import { openSettingsWindow, SettingsWindow } from '../settings/SettingsWindow';
import { CaptureDock } from './CaptureDock';
import './home.css';

/** The main window's screen: what it shows until the workspace's screens take its place, and the dock. */
export function HomeScreen() {
  useEffect(() => {
    const unmountUpdates = updatesController.mount();
    const detach = recordingController.attach();
    libraryStore.mount({ recordFolder: recordingController.recordFolderId, recordingActive: recordingController.active });
    return () => {
      detach();
      unmountUpdates();
    };
  }, []);

  const controller = recordingController;
  return (
    <div class="home">
      <div class="library-layout">
        <LibrarySidebar />
        <section class="first-screen">
          <h1 class="first-screen__title">Sonvale</h1>
          <ConnectionStatus />
        </section>
      </div>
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
      <SettingsWindow
        lockHeld={controller.lockHeld.value}
        recording={controller.state.value.isRecording}
        releasePending={controller.releasePending.value}
        abortPending={controller.abortPending.value}
        onRetryCaptureRelease={() => void controller.retryRelease()}
      />
      <LibrarySummaryDialog />
    </div>
  );
}
