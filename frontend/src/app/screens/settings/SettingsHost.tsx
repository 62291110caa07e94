// The main window's settings window and first-run setup, wired to the page's
// stores. The cloud credits are read here when the window or the setup needs
// them, until the main window hands in its own credits state.

import { useEffect, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { CloudApi, normalizeCloudError } from '../../../lib/api/cloud';
import { deviceTokenRevision } from '../../../lib/credits';
import { settingsStore } from '../../../lib/settings';
import { openWithSystem } from '../../../lib/shell';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { libraryStore } from '../../../lib/stores/library';
import { recordingController } from '../../../lib/stores/recording';
import { Onboarding } from '../onboarding/Onboarding';
import type { WikiHandover } from '../onboarding/OnboardingWizard';
import { onboardingTestCall } from '../onboarding/session';
import {
  closeSettingsWindow,
  openSettingsWindow,
  SettingsWindow,
  settingsWindowOpen,
  type SettingsWindowProps,
} from './SettingsWindow';
import type { CreditsView } from './TranscriptionSection';

export function creditsView(credits: CreditsView['credits'], error: CreditsView['error']): CreditsView {
  const level = !credits ? 'ok' : credits.balance_mc <= 0 ? 'exhausted' : credits.balance_credits < 10 ? 'low' : 'ok';
  return { credits, level, error, paused: credits?.cloud_paused === true || error?.kind === 'Paused' };
}

/** The balance, read again each time `wanted` turns true and after each change of the device token. */
function useCredits(wanted: boolean): CreditsView {
  const [view, setView] = useState<CreditsView>(() => creditsView(null, null));
  // A balance read with another device token is not this one's.
  const tokenRevision = deviceTokenRevision.value;
  useEffect(() => setView(creditsView(null, null)), [tokenRevision]);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    CloudApi.getCredits().then(
      (credits) => live && setView(creditsView(credits, null)),
      (error: unknown) => live && setView((old) => creditsView(old.credits, normalizeCloudError(error))),
    );
    return () => {
      live = false;
    };
  }, [wanted, tokenRevision]);
  return view;
}

function takeWiki(wiki: WikiHandover): void {
  const id = wiki.project.id;
  if (typeof id !== 'string') return;
  if (wiki.kind !== 'existing') {
    knowledgeStore.projects.value = [wiki.project, ...knowledgeStore.projects.value.filter((p) => p.id !== id)];
  }
  knowledgeStore.selectedProjectId.value = id;
}

export interface SettingsHostProps {
  /** The wikis workspace for the "Wikis" section. */
  wikis?: ComponentChildren;
  /** The credits state of the main window; read here when absent. */
  credits?: CreditsView;
  /** The credit-purchase control for the transcription section. */
  purchase?: ComponentChildren;
  /** The built-in engine's panel for the Tavrel section. */
  renderEnginePanel?: SettingsWindowProps['renderEnginePanel'];
}

export function SettingsHost(props: SettingsHostProps) {
  const controller = recordingController;
  const phase = onboardingTestCall.phase.value;
  // The library's own first load: one listing serves the list and the setup's opening rule.
  const recordingCount = libraryStore.recordingCount.value;
  // Read only where the cloud is in use (or offered by the setup), and again when it comes into use.
  const cloudInUse =
    settingsStore.transcription.value.provider === 'cloud' || settingsStore.coach.value.provider === 'sonvale-cloud';
  const fallbackCredits = useCredits(
    props.credits === undefined && ((settingsWindowOpen.value && cloudInUse) || phase === 'wizard'),
  );
  const credits = props.credits ?? fallbackCredits;
  // Whether a recording runs, not its state: that changes with each tick of the clock.
  const recording = controller.active.value;
  return (
    <>
      <SettingsWindow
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
