import { useEffect } from 'preact/hooks';
import { recordingController } from '../../../lib/stores/recording';
import { updatesController } from '../../../lib/updates/controller';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import { liveCaptions } from '../../../lib/captions';
import { attachLive, CreditBanner, CreditPill, LiveRecordingPanel } from '../live';
import { openSettingsWindow, SettingsWindow } from '../settings/SettingsWindow';
import { CaptureDock } from './CaptureDock';
import './home.css';

/** The main window's screen: what it shows until the workspace's screens take its place, and the dock. */
export function HomeScreen() {
  useEffect(() => {
    const unmountUpdates = updatesController.mount();
    const detach = recordingController.attach();
    const detachLive = attachLive(recordingController.active);
    return () => {
      detachLive();
      detach();
      unmountUpdates();
    };
  }, []);

  const controller = recordingController;
  return (
    <div class="home">
      <CreditBanner />
      {controller.state.value.isRecording ? (
        <LiveRecordingPanel />
      ) : (
        <section class="first-screen">
          <h1 class="first-screen__title">Sonvale</h1>
          <ConnectionStatus />
        </section>
      )}
      <CreditPill />
      <CaptureDock
        state={controller.state.value}
        analyser={controller.capture.analyserRef.value}
        streaming={liveCaptions.connected.value}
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
    </div>
  );
}
