// The copilot panel as the main window shows it: connected to the window's
// copilot session, created anew whenever the session asks for it (the
// instructions of the wiki in force changed), and absent while hidden.

import { copilotStore } from '../../../lib/stores/copilot';
import { settingsStore } from '../../../lib/settings';
import { recordingController } from '../../../lib/stores/recording';
import { CopilotPanel } from './CopilotPanel';

export function CopilotColumn() {
  const session = copilotStore.session.value;
  if (!session || session.panelState.value === 'hidden') return null;
  const { loop } = session;
  return (
    <CopilotPanel
      key={session.panelGeneration.value}
      open={session.panelState.value === 'open'}
      onToggle={() => session.togglePanel()}
      config={settingsStore.coach.value}
      suggestions={loop.suggestions.value}
      requests={loop.requests.value}
      logs={loop.logs.value}
      lastError={loop.lastError.value}
      lastTriggerReason={loop.lastTriggerReason.value}
      paused={loop.paused.value}
      onTriggerNow={() => void loop.triggerNow()}
      onCancelPending={() => loop.cancelPending()}
      onElaborate={(question, investigate) => loop.elaborateNow(question, investigate)}
      onTogglePause={() => loop.setPaused(!loop.paused.peek())}
      docContent={copilotStore.systemDocument.value}
      onDocChange={(text) => session.changeDocument(text)}
      isRecording={recordingController.active.value}
      mode={session.mode.value}
      onModeChange={(mode) => session.changeMode(mode)}
      activeProject={session.projectInForce.value}
    />
  );
}
