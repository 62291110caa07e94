// The first-run setup's four screens: language, transcription, Tavrel and
// wiki. The last one prepares the chosen wiki and hands it over for the test
// call. What the setup does besides drawing is in useOnboardingWizard.

import type { ComponentChildren } from 'preact';
import type { JsonObject } from '../../../lib/api';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { formatCredits } from '../../../lib/credits/format';
import { isLocale, locale, t } from '../../../lib/i18n';
import { TRANSCRIPTION_LANGUAGES, withCoachChange } from '../../../lib/settings';
import { LocalModelManager } from '../../../ui/LocalModelManager';
import { CommitField, Switch } from '../../../ui/settingsControls';
import {
  useOnboardingWizard,
  type WikiHandover,
  type WizardBackend,
  type WizardSettings,
} from './useOnboardingWizard';

export interface OnboardingWizardProps {
  settings: WizardSettings;
  credits?: CreditsView | undefined;
  projects: readonly JsonObject[];
  /** A recording runs: the test call cannot start. */
  captureBusy: boolean;
  onSkip: () => void;
  /** The wiki is ready (or left out): start the test call. */
  onStartTest: (wiki: WikiHandover | null) => void;
  backend?: WizardBackend;
}

const STEPS = ['ob.steps.welcome', 'ob.steps.stt', 'ob.steps.tavrel', 'ob.steps.wiki', 'ob.steps.test'] as const;

type Wizard = ReturnType<typeof useOnboardingWizard>;

function option(selected: boolean, title: string, hint: string, onSelect: () => void, extra?: ComponentChildren) {
  return (
    <div class="onboarding-choice" data-selected={selected}>
      <button type="button" role="radio" aria-checked={selected} class="onboarding-choice__button" onClick={onSelect}>
        <strong>{title}</strong>
        <span>{hint}</span>
      </button>
      {extra}
    </div>
  );
}

export function OnboardingWizard(props: OnboardingWizardProps) {
  const wizard = useOnboardingWizard(props);
  const { screen, preparing } = wizard;

  return (
    <div class="onboarding" role="dialog" aria-modal="true" aria-label={t('ob.welcome.title')} data-testid="onboarding">
      <header class="onboarding__head">
        <ol class="onboarding__steps">
          {STEPS.map((key, index) => (
            <li
              key={key}
              data-state={index < screen ? 'done' : index === screen ? 'current' : 'todo'}
              aria-current={index === screen ? 'step' : undefined}
              title={t('ob.stepOf', { n: index + 1, total: STEPS.length })}
            >
              {t(key)}
            </li>
          ))}
        </ol>
        <button type="button" class="settings-button" onClick={props.onSkip}>
          {t('ob.skip')}
        </button>
      </header>

      <section class="onboarding__body">
        {screen === 0 && <WelcomeStep settings={props.settings} />}
        {screen === 1 && <TranscriptionStep settings={props.settings} credits={props.credits} wizard={wizard} />}
        {screen === 2 && <TavrelStep settings={props.settings} tavrelOn={wizard.tavrelOn} />}
        {screen === 3 && <WikiStep projects={props.projects} wizard={wizard} />}
      </section>

      <footer class="onboarding__foot">
        {screen > 0 && (
          <button type="button" class="settings-button" disabled={preparing} onClick={() => wizard.setScreen(screen - 1)}>
            {t('ob.back')}
          </button>
        )}
        {screen < 3 ? (
          <button
            type="button"
            class="settings-button settings-button--primary"
            disabled={!wizard.canContinue}
            onClick={() => wizard.setScreen(screen + 1)}
          >
            {t(screen === 0 ? 'ob.welcome.start' : 'ob.continue')}
          </button>
        ) : (
          <button
            type="button"
            class="settings-button settings-button--primary"
            disabled={preparing || props.captureBusy}
            onClick={() => void wizard.start(true)}
          >
            {t('ob.wiki.start')}
          </button>
        )}
      </footer>
    </div>
  );
}

function WelcomeStep({ settings }: { settings: WizardSettings }) {
  return (
    <>
      <h2>{t('ob.welcome.title')}</h2>
      <p>{t('ob.welcome.body')}</p>
      <h3>{t('ob.welcome.language')}</h3>
      <div class="settings-choice" role="group" aria-label={t('ob.welcome.language')}>
        {(
          [
            ['es', 'Español'],
            ['en', 'English'],
          ] as const
        ).map(([value, label]) => (
          <button
            key={value}
            type="button"
            class="settings-button"
            aria-pressed={locale.value === value}
            onClick={() => isLocale(value) && settings.chooseLocale(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </>
  );
}

function TranscriptionStep(props: { settings: WizardSettings; credits: CreditsView | undefined; wizard: Wizard }) {
  const { settings, credits, wizard } = props;
  const { provider, localReady } = wizard;
  const transcription = settings.transcription.value;
  return (
    <>
      <h2>{t('ob.stt.title')}</h2>
      <p>{t('ob.stt.body')}</p>
      <div role="radiogroup" class="onboarding-choices">
        {option(
          provider === 'cloud',
          t('ob.stt.cloud'),
          [
            t(credits?.level === 'exhausted' ? 'ob.stt.cloudEmpty' : 'ob.stt.cloudHint'),
            credits?.credits ? t('ob.stt.cloudCredits', { credits: formatCredits(credits.credits.balance_credits) }) : '',
          ]
            .filter(Boolean)
            .join(' '),
          () => wizard.setProvider('cloud'),
        )}
        {option(
          provider === 'local',
          t('ob.stt.local'),
          t('ob.stt.localHint'),
          () => wizard.setProvider('local'),
          provider === 'local' && (
            <p class="onboarding-choice__note">{t(localReady ? 'ob.stt.localReady' : 'ob.stt.localNeedsModel')}</p>
          ),
        )}
        {option(
          provider === 'own',
          t('ob.stt.own'),
          t('ob.stt.ownHint'),
          () => wizard.setProvider('own'),
          provider === 'own' && (
            <label class="onboarding-choice__field">
              {t('ob.stt.ownKey')}
              <CommitField
                id="onboarding-deepgram-key"
                secret
                value={transcription.apiKey ?? ''}
                placeholder="dg_…"
                onDraft={wizard.setOwnKeyDraft}
                onCommit={(apiKey) => settings.updateSection('transcription', { apiKey })}
              />
            </label>
          ),
        )}
      </div>
      {provider === 'local' && <LocalModelManager onStatus={wizard.setLocalStatus} />}
      <label class="onboarding-choice__field">
        {t('ob.stt.language')}
        <select
          class="settings-select"
          value={transcription.language}
          onChange={(event) => settings.updateSection('transcription', { language: event.currentTarget.value })}
        >
          {['es', 'en', 'ca', 'fr', 'pt', 'de', 'it', 'multi'].map((value) => (
            <option key={value} value={value}>
              {TRANSCRIPTION_LANGUAGES.find(([code]) => code === value)?.[1] ?? t('ob.stt.multi')}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}

function TavrelStep({ settings, tavrelOn }: { settings: WizardSettings; tavrelOn: boolean }) {
  return (
    <>
      <h2>{t('ob.wh.title')}</h2>
      <p>{t('ob.wh.body')}</p>
      <div class="settings-row">
        <span class="settings-row__label">{t('ob.wh.toggle')}</span>
        <Switch
          value={tavrelOn}
          label={t('ob.wh.toggle')}
          onChange={(enabled) => settings.updateConfig(withCoachChange(settings.config.peek(), { enabled }))}
        />
      </div>
      {tavrelOn && (
        <>
          <h3>{t('ob.wh.how')}</h3>
          <ol class="settings-steps">
            <li>{t('ob.wh.how1')}</li>
            <li>{t('ob.wh.how2')}</li>
            <li>{t('ob.wh.how3')}</li>
          </ol>
          <p class="settings-row__hint">
            {t('ob.wh.cloud')} {t('ob.wh.ownKey')}
          </p>
        </>
      )}
    </>
  );
}

function WikiStep({ projects, wizard }: { projects: readonly JsonObject[]; wizard: Wizard }) {
  const { choice, setChoice, preparing, error } = wizard;
  return (
    <>
      <h2>{t('ob.wiki.title')}</h2>
      <p>{t('ob.wiki.body')}</p>
      <div role="radiogroup" class="onboarding-choices">
        {projects.slice(0, 2).map((project) =>
          option(
            choice.kind === 'existing' && choice.id === project.id,
            t('ob.wiki.existing', { name: String(project.name ?? '') }),
            t('ob.wiki.existingHint', { count: Number(project.documentCount ?? 0) }),
            () => setChoice({ kind: 'existing', id: String(project.id) }),
          ),
        )}
        {option(
          choice.kind === 'folder',
          t('ob.wiki.folder'),
          t('ob.wiki.folderHint'),
          () => void wizard.pickFolder(),
          choice.kind === 'folder' && <p class="onboarding-choice__note">{t('ob.wiki.folderChosen', { path: choice.path })}</p>,
        )}
        {option(choice.kind === 'demo', t('ob.wiki.demo'), t('ob.wiki.demoHint'), () => setChoice({ kind: 'demo' }))}
      </div>
      {preparing && <p role="status">{t('ob.wiki.preparing')}</p>}
      {error && (
        <div class="settings-error" role="alert">
          <p>{t('ob.wiki.failed', { error })}</p>
          <button type="button" class="settings-button" disabled={preparing} onClick={() => void wizard.start(false)}>
            {t('ob.wiki.continueWithout')}
          </button>
        </div>
      )}
    </>
  );
}
