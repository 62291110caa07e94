// The main window's settings window and first-run setup, wired to the page's
// stores, the cloud credits included.

import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { CloudApi } from '../../../lib/api/cloud';
import { cloudCredits, type CreditsView } from '../../../lib/credits';
import { settingsStore } from '../../../lib/settings';
import { openWithSystem } from '../../../lib/shell';
import { copilotStore } from '../../../lib/stores/copilot';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { libraryStore } from '../../../lib/stores/library';
import { recordingController } from '../../../lib/stores/recording';
import { closeSettingsWindow, openSettingsWindow, settingsWindowOpen } from '../../../lib/stores/settingsWindow';
import { appVersion } from '../../version';
import { Onboarding } from '../onboarding/Onboarding';
import type { WikiHandover } from '../onboarding/useOnboardingWizard';
import { onboardingTestCall } from '../onboarding/session';
import { SettingsWindow, type SettingsWindowProps } from '../settings/SettingsWindow';

/** The main window's credits as the settings screens read them: balance, level and both pause marks. */
function sharedCredits(): CreditsView {
  return {
    credits: cloudCredits.credits.value,
    level: cloudCredits.level.value,
    error: cloudCredits.error.value,
    paused: cloudCredits.paused.value,
  };
}

/** The setup's wiki becomes the next recording's and the consultation's, a new one first in the list. */
function takeWiki(wiki: WikiHandover): void {
  const id = wiki.project.id;
  if (typeof id !== 'string') return;
  if (wiki.kind !== 'existing') {
    knowledgeStore.projects.value = [wiki.project, ...knowledgeStore.projects.value.filter((p) => p.id !== id)];
  }
  const session = copilotStore.session.peek();
  if (session) session.selectProject(id);
  else knowledgeStore.selectedProjectId.value = id;
}

export interface SettingsHostProps {
  /** The wikis workspace for the "Wikis" section. */
  wikis?: ComponentChildren;
  /** The credit-purchase control for the transcription section. */
  purchase?: ComponentChildren;
  /** The built-in engine's panel for the Tavrel section. */
  renderEnginePanel?: SettingsWindowProps['renderEnginePanel'];
}

export function SettingsHost(props: SettingsHostProps) {
  const controller = recordingController;
  // The library's own first load: one listing serves the list and the setup's opening rule.
  const recordingCount = libraryStore.recordingCount.value;
  // The one credits state of the window: a purchase, an exhausted stream or a
  // paused cloud shows here as soon as the window learns of it. Opening the
  // window also asks for the balance now, as a look at it expects.
  const credits = sharedCredits();
  const settingsOpen = settingsWindowOpen.value;
  useEffect(() => {
    if (settingsOpen) void cloudCredits.refresh();
  }, [settingsOpen]);
  // Whether a recording runs, not its state: that changes with each tick of the clock.
  const recording = controller.active.value;
  return (
    <>
      <SettingsWindow
        version={appVersion.value}
        lockHeld={controller.lockHeld.value}
        recording={recording}
        releasePending={controller.releasePending.value}
        abortPending={controller.abortPending.value}
        onRetryCaptureRelease={() => void controller.retryRelease()}
        credits={credits}
        onTranscriptionProviderChange={(provider) => settingsStore.updateSection('transcription', { provider })}
        onOpenAccount={() =>
          CloudApi.getServiceEndpoints()
            .then((endpoints) => openWithSystem(endpoints.accountPage))
            .catch((error: unknown) => console.warn('[settings] could not open the account page:', error))
        }
        purchase={props.purchase}
        wikis={props.wikis}
        renderEnginePanel={props.renderEnginePanel}
        onRunSetup={() => {
          closeSettingsWindow();
          onboardingTestCall.openWizard();
        }}
      />
      <Onboarding
        testCall={onboardingTestCall}
        settings={settingsStore}
        libraryLoaded={recordingCount !== null}
        recordingCount={recordingCount ?? 0}
        credits={credits}
        projects={knowledgeStore.projects.value}
        recording={recording}
        stopping={controller.stopping.value}
        onWiki={takeWiki}
        onOpenSettings={(section) => openSettingsWindow(section)}
      />
    </>
  );
}
