// The first-run setup's four screens: language, transcription, Tavrel and
// wiki. The last one prepares the chosen wiki and hands it over for the test
// call.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { JsonObject, TranscriptionProvider } from '../../../lib/api';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { LocalSttApi, type LocalSttStatus } from '../../../lib/api/localStt';
import { errorText } from '../../../lib/errors';
import { isLocale, locale, t, type Locale } from '../../../lib/i18n';
import { asObject, coachSection, type SettingsStore } from '../../../lib/settings';
import { openFileDialog } from '../../../lib/shell';
import { withCoachChange } from '../settings/CoachSection';
import { CommitField, Switch } from '../settings/controls';
import { formatCreditAmount } from '../settings/format';
import { LocalModelManager } from '../settings/LocalModelManager';
import { TRANSCRIPTION_LANGUAGES, type CreditsView } from '../settings/TranscriptionSection';

export type WizardSettings = Pick<SettingsStore, 'config' | 'transcription' | 'updateConfig' | 'updateSection' | 'chooseLocale'>;

export interface WikiHandover {
  kind: 'existing' | 'demo' | 'folder';
  project: JsonObject;
}

export interface WizardBackend {
  createDemoProject(locale: Locale): Promise<JsonObject>;
  createProject(name: string): Promise<JsonObject>;
  linkFolder(projectId: string, path: string): Promise<unknown>;
  deleteProject(id: string): Promise<unknown>;
  chooseFolder(): Promise<string | null>;
  localStatus(): Promise<LocalSttStatus>;
}

export const pageWizardBackend: WizardBackend = {
  createDemoProject: (language) => KnowledgeApi.ragCreateDemoProject(language),
  createProject: (name) => KnowledgeApi.ragCreateProject({ name }),
  linkFolder: (projectId, path) => KnowledgeApi.ragLinkFolder(projectId, path),
  deleteProject: (id) => KnowledgeApi.ragDeleteProject(id),
  chooseFolder: async () => {
    const chosen = await openFileDialog({ directory: true });
    return typeof chosen === 'string' ? chosen : null;
  },
  localStatus: () => LocalSttApi.status(),
};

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

type WikiChoice = { kind: 'existing'; id: string } | { kind: 'folder'; path: string } | { kind: 'demo' };

const STEPS = ['ob.steps.welcome', 'ob.steps.stt', 'ob.steps.tavrel', 'ob.steps.wiki', 'ob.steps.test'] as const;
const LOCAL_POLL_MS = 2000;

/** The last component of a path, whichever separator it uses. */
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

/** Makes the chosen wiki ready; a project made for a folder that cannot be linked is deleted again. */
export async function prepareWiki(
  choice: WikiChoice,
  projects: readonly JsonObject[],
  language: Locale,
  backend: WizardBackend,
): Promise<WikiHandover> {
  if (choice.kind === 'existing') {
    const project = projects.find((candidate) => candidate.id === choice.id) ?? { id: choice.id };
    return { kind: 'existing', project };
  }
  if (choice.kind === 'demo') return { kind: 'demo', project: await backend.createDemoProject(language) };
  const project = await backend.createProject(folderName(choice.path));
  const id = String(project.id);
  try {
    await backend.linkFolder(id, choice.path);
  } catch (error) {
    await backend.deleteProject(id).catch((cleanup: unknown) =>
      console.warn('[onboarding] could not delete the project of the unlinked folder:', cleanup),
    );
    throw error;
  }
  return { kind: 'folder', project };
}

export function OnboardingWizard(props: OnboardingWizardProps) {
  const backend = props.backend ?? pageWizardBackend;
  const { settings } = props;
  const config = settings.config.value;
  const transcription = settings.transcription.value;
  const [screen, setScreen] = useState(0);
  const [preparing, setPreparing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [localStatus, setLocalStatus] = useState<LocalSttStatus | null>(null);
  const [ownKeyDraft, setOwnKeyDraft] = useState(transcription.apiKey ?? '');
  const [choice, setChoice] = useState<WikiChoice>(() => {
    const first = props.projects[0];
    return first && typeof first.id === 'string' ? { kind: 'existing', id: first.id } : { kind: 'demo' };
  });
  const tavrelReached = useRef(false);
  const provider = transcription.provider;
  const coach = coachSection(config);
  const tavrelOn = coach.enabled === true;

  // Transcription on this computer: the status is followed while the screen shows it.
  useEffect(() => {
    if (screen !== 1 || provider !== 'local') return;
    let live = true;
    const read = () =>
      backend.localStatus().then(
        (status) => live && setLocalStatus(status),
        (failure: unknown) => console.warn('[onboarding] local_stt_status failed:', failure),
      );
    void read();
    const timer = setInterval(read, LOCAL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [screen, provider]);

  // Tavrel is turned on at the first arrival only, and only for a first setup.
  useEffect(() => {
    if (screen !== 2 || tavrelReached.current) return;
    tavrelReached.current = true;
    const completed = asObject(config.onboarding)?.completedAt;
    if (!tavrelOn && !(typeof completed === 'string' && completed !== '')) {
      settings.updateConfig(withCoachChange(config, { enabled: true }));
    }
  }, [screen]);

  const localReady = localStatus?.engineAvailable === true && localStatus.activeModel !== null;
  const canContinue =
    screen !== 1 ||
    (provider === 'cloud' && props.credits?.level !== 'exhausted') ||
    (provider === 'local' && localReady) ||
    (provider === 'own' && (ownKeyDraft.trim() !== '' || transcription.deepgramKey !== ''));

  const setProvider = (value: TranscriptionProvider) => settings.updateSection('transcription', { provider: value });

  const start = async (withWiki: boolean) => {
    setPreparing(true);
    setError(null);
    try {
      const wiki = withWiki ? await prepareWiki(choice, props.projects, locale.value, backend) : null;
      props.onStartTest(wiki);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setPreparing(false);
    }
  };

  const pickFolder = async () => {
    try {
      const path = await backend.chooseFolder();
      if (path) setChoice({ kind: 'folder', path });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const option = (selected: boolean, title: string, hint: string, onSelect: () => void, extra?: preact.ComponentChildren) => (
    <div class="onboarding-choice" data-selected={selected}>
      <button type="button" role="radio" aria-checked={selected} class="onboarding-choice__button" onClick={onSelect}>
        <strong>{title}</strong>
        <span>{hint}</span>
      </button>
      {extra}
    </div>
  );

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
        {screen === 0 && (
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
        )}

        {screen === 1 && (
          <>
            <h2>{t('ob.stt.title')}</h2>
            <p>{t('ob.stt.body')}</p>
            <div role="radiogroup" class="onboarding-choices">
              {option(
                provider === 'cloud',
                t('ob.stt.cloud'),
                [
                  t(props.credits?.level === 'exhausted' ? 'ob.stt.cloudEmpty' : 'ob.stt.cloudHint'),
                  props.credits?.credits
                    ? t('ob.stt.cloudCredits', { credits: formatCreditAmount(props.credits.credits.balance_credits) })
                    : '',
                ]
                  .filter(Boolean)
                  .join(' '),
                () => setProvider('cloud'),
              )}
              {option(
                provider === 'local',
                t('ob.stt.local'),
                t('ob.stt.localHint'),
                () => setProvider('local'),
                provider === 'local' && (
                  <p class="onboarding-choice__note">{t(localReady ? 'ob.stt.localReady' : 'ob.stt.localNeedsModel')}</p>
                ),
              )}
              {option(
                provider === 'own',
                t('ob.stt.own'),
                t('ob.stt.ownHint'),
                () => setProvider('own'),
                provider === 'own' && (
                  <label class="onboarding-choice__field">
                    {t('ob.stt.ownKey')}
                    <CommitField
                      id="onboarding-deepgram-key"
                      secret
                      value={transcription.apiKey ?? ''}
                      placeholder="dg_…"
                      onDraft={setOwnKeyDraft}
                      onCommit={(apiKey) => settings.updateSection('transcription', { apiKey })}
                    />
                  </label>
                ),
              )}
            </div>
            {provider === 'local' && <LocalModelManager onStatus={setLocalStatus} />}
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
        )}

        {screen === 2 && (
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
        )}

        {screen === 3 && (
          <>
            <h2>{t('ob.wiki.title')}</h2>
            <p>{t('ob.wiki.body')}</p>
            <div role="radiogroup" class="onboarding-choices">
              {props.projects.slice(0, 2).map((project) =>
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
                () => void pickFolder(),
                choice.kind === 'folder' && (
                  <p class="onboarding-choice__note">{t('ob.wiki.folderChosen', { path: choice.path })}</p>
                ),
              )}
              {option(choice.kind === 'demo', t('ob.wiki.demo'), t('ob.wiki.demoHint'), () => setChoice({ kind: 'demo' }))}
            </div>
            {preparing && <p role="status">{t('ob.wiki.preparing')}</p>}
            {error && (
              <div class="settings-error" role="alert">
                <p>{t('ob.wiki.failed', { error })}</p>
                <button type="button" class="settings-button" disabled={preparing} onClick={() => void start(false)}>
                  {t('ob.wiki.continueWithout')}
                </button>
              </div>
            )}
          </>
        )}
      </section>

      <footer class="onboarding__foot">
        {screen > 0 && (
          <button type="button" class="settings-button" disabled={preparing} onClick={() => setScreen(screen - 1)}>
            {t('ob.back')}
          </button>
        )}
        {screen < 3 ? (
          <button
            type="button"
            class="settings-button settings-button--primary"
            disabled={!canContinue}
            onClick={() => setScreen(screen + 1)}
          >
            {t(screen === 0 ? 'ob.welcome.start' : 'ob.continue')}
          </button>
        ) : (
          <button
            type="button"
            class="settings-button settings-button--primary"
            disabled={preparing || props.captureBusy}
            onClick={() => void start(true)}
          >
            {t('ob.wiki.start')}
          </button>
        )}
      </footer>
    </div>
  );
}
