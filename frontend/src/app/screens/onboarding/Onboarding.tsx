// The first-run setup in the main window: the wizard, the test call's strip
// and its result, and the rule that opens it once per launch.

import { useEffect, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api';
import { t, tp } from '../../../lib/i18n';
import type { CreditsView } from '../../../lib/credits/creditsState';
import type { SettingsStore } from '../../../lib/settings';
import type { SettingsSection } from '../../../lib/stores/settingsWindow';
import { OnboardingWizard } from './OnboardingWizard';
import type { WikiHandover, WizardBackend } from './useOnboardingWizard';
import { onboardingRecord, openingDecision } from './opening';
import { TEST_SECONDS, type TestCall } from './testCall';
import './onboarding.css';

export interface OnboardingProps {
  testCall: TestCall;
  settings: Pick<SettingsStore, 'config' | 'loading' | 'loadFailed' | 'transcription' | 'updateConfig' | 'updateSection' | 'chooseLocale'>;
  /** The recording list's request has finished, and how many it found. */
  libraryLoaded: boolean;
  recordingCount: number;
  credits?: CreditsView | undefined;
  projects: readonly JsonObject[];
  recording: boolean;
  /** A stop or discard is still running (the next test must wait). */
  stopping: boolean;
  /** The chosen wiki becomes the one for the next recording. */
  onWiki: (wiki: WikiHandover) => void;
  onOpenSettings: (section: SettingsSection) => void;
  backend?: WizardBackend;
}

export function Onboarding(props: OnboardingProps) {
  const { testCall, settings } = props;
  const phase = testCall.phase.value;
  const [decided, setDecided] = useState(false);

  // Once per launch, after both reads; never after a failed settings read.
  useEffect(() => {
    if (decided) return;
    const decision = openingDecision({
      settingsLoaded: !settings.loading.value,
      settingsFailed: settings.loadFailed.value,
      libraryLoaded: props.libraryLoaded,
      recordingCount: props.recordingCount,
      document: settings.config.value,
    });
    if (decision === 'wait') return;
    setDecided(true);
    if (decision === 'complete') finish(false);
    if (decision === 'open') testCall.openWizard();
  }, [decided, settings.loading.value, settings.loadFailed.value, props.libraryLoaded, props.recordingCount]);

  function finish(skipped: boolean) {
    settings.updateConfig({ ...settings.config.peek(), onboarding: onboardingRecord(skipped) });
  }

  const end = (skipped: boolean) => {
    testCall.close();
    finish(skipped);
  };

  if (phase === 'wizard') {
    return (
      <OnboardingWizard
        settings={settings}
        credits={props.credits}
        projects={props.projects}
        captureBusy={props.recording}
        onSkip={() => end(true)}
        onStartTest={(wiki) => {
          if (wiki) props.onWiki(wiki);
          void testCall.start({ demoWiki: wiki?.kind === 'demo' });
        }}
        {...(props.backend ? { backend: props.backend } : {})}
      />
    );
  }

  if (phase === 'test') {
    const seconds = testCall.secondsLeft.value;
    return (
      <div class="onboarding-strip" role="region" aria-label={t('ob.steps.test')} data-testid="onboarding-test">
        <strong>{t('ob.test.title', { seconds: Math.max(0, seconds) })}</strong>
        <progress max={TEST_SECONDS} value={Math.min(TEST_SECONDS, TEST_SECONDS - seconds)} />
        {testCall.starting.value ? (
          <>
            <p>{t('ob.test.starting')}</p>
            <p class="settings-row__hint">{t('ob.test.allowMic')}</p>
            <button type="button" class="settings-button" onClick={() => end(false)}>
              {t('ob.test.skip')}
            </button>
          </>
        ) : (
          <>
            <p>{t(seconds <= 0 ? 'ob.test.waiting' : 'ob.test.readAloud')}</p>
            <p class="onboarding-strip__phrase">{t(testCall.demoWiki.value ? 'ob.test.phraseDemo' : 'ob.test.phraseOwn')}</p>
            <button type="button" class="settings-button" onClick={() => testCall.end()}>
              {t('ob.test.stop')}
            </button>
          </>
        )}
      </div>
    );
  }

  if (phase === 'result') {
    const outcome = testCall.outcome.value;
    const fix = (section: SettingsSection) => {
      end(false);
      props.onOpenSettings(section);
    };
    return (
      <div class="onboarding onboarding--result" role="dialog" aria-modal="true" aria-label={t('ob.test.doneTitle')} data-testid="onboarding-result">
        <h2>{t('ob.test.doneTitle')}</h2>
        {outcome?.startFailed ? (
          <p>{t('ob.test.startFailed')}</p>
        ) : (
          outcome && (
            <>
              <p>
                {outcome.words > 0 ? tp('ob.test.okTranscript', outcome.words) : t('ob.test.noTranscript')}{' '}
                {outcome.words === 0 && (
                  <button type="button" class="settings-link" onClick={() => fix('transcription')}>
                    {t('ob.test.fixStt')}
                  </button>
                )}
              </p>
              <p>
                {!outcome.tavrelOn
                  ? t('ob.test.tavrelOff')
                  : outcome.suggestions > 0
                    ? tp('ob.test.okTavrel', outcome.suggestions)
                    : t('ob.test.noTavrel')}{' '}
                {outcome.suggestions === 0 && (
                  <button type="button" class="settings-link" onClick={() => fix('coach')}>
                    {t('ob.test.fixTavrel')}
                  </button>
                )}
              </p>
              <p class="settings-row__hint">{t('ob.test.notSaved')}</p>
            </>
          )
        )}
        <footer class="onboarding__foot">
          {outcome?.startFailed && (
            <button type="button" class="settings-button" onClick={() => end(false)}>
              {t('ob.test.skip')}
            </button>
          )}
          <button
            type="button"
            class="settings-button"
            disabled={props.stopping || props.recording}
            onClick={() => void testCall.start()}
          >
            {t('ob.test.retry')}
          </button>
          {!outcome?.startFailed && (
            <button type="button" class="settings-button settings-button--primary" onClick={() => end(false)}>
              {t('ob.test.finish')}
            </button>
          )}
        </footer>
      </div>
    );
  }

  return null;
}
