// The live view bound to the main window's state: the capture, the live
// captions, the transcription log and the wiki of the running recording.

import type { ReadonlySignal } from '@preact/signals';
import { liveCaptions, transcriptionLog } from '../../../lib/captions';
import { attachCredits } from '../../../lib/credits';
import { settingsStore } from '../../../lib/settings';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { recordingController } from '../../../lib/stores/recording';
import { LiveRecordingView, type ActiveBase } from './LiveRecordingView';

function activeBase(): ActiveBase | null {
  const id = knowledgeStore.activeProjectId.value;
  if (id === null) return null;
  const project = knowledgeStore.projects.value.find((p) => p.id === id);
  if (!project) return null;
  return {
    id,
    name: typeof project.name === 'string' ? project.name : '',
    documentCount: typeof project.documentCount === 'number' ? project.documentCount : 0,
  };
}

/**
 * What the main window keeps running for the live captions: the credits'
 * cadence and toasts, and the socket's close when the page goes away.
 */
export function attachLive(recording: ReadonlySignal<boolean>): () => void {
  const detachCredits = attachCredits(recording);
  const onPageHide = () => liveCaptions.dispose();
  window.addEventListener('pagehide', onPageHide);
  return () => {
    detachCredits();
    window.removeEventListener('pagehide', onPageHide);
  };
}

export function LiveRecordingPanel() {
  const controller = recordingController;
  const state = controller.status.value;
  return (
    <LiveRecordingView
      duration={controller.duration}
      isPaused={state.isPaused}
      audioData={state.audioData}
      analyser={controller.capture.analyserRef.value}
      audioMode={state.audioMode}
      audioWarning={state.audioWarning}
      finalTranscript={liveCaptions.finalTranscript.value}
      interimTail={liveCaptions.interimTail}
      liveUtterances={liveCaptions.liveUtterances.value}
      knowledgeBase={activeBase()}
      knowledgeEnabled={settingsStore.coach.value.ragEnabled !== false}
      controlsInDock
      log={transcriptionLog.entries.value}
      onStop={() => void controller.stopAndSave()}
      onPause={() => controller.pause()}
      onResume={() => controller.resume()}
      onCancel={() => void controller.cancel()}
    />
  );
}
