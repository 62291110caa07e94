// What the first-run setup does besides drawing: its screen, the local
// engine's status while the transcription screen shows it, Tavrel turned on
// at the first arrival, whether the setup may go on, and the wiki made ready
// for the test call.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { JsonObject, TranscriptionProvider } from '../../../lib/api';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { LocalSttApi, type LocalSttStatus } from '../../../lib/api/localStt';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { errorText } from '../../../lib/errors';
import { locale, type Locale } from '../../../lib/i18n';
import { asObject, coachSection, withCoachChange, type SettingsStore } from '../../../lib/settings';
import { openFileDialog } from '../../../lib/shell';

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

export type WikiChoice = { kind: 'existing'; id: string } | { kind: 'folder'; path: string } | { kind: 'demo' };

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

export interface WizardInputs {
  settings: WizardSettings;
  credits?: CreditsView | undefined;
  projects: readonly JsonObject[];
  /** The wiki is ready (or left out): start the test call. */
  onStartTest: (wiki: WikiHandover | null) => void;
  backend?: WizardBackend | undefined;
}

export function useOnboardingWizard(props: WizardInputs) {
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

  return {
    screen,
    setScreen,
    preparing,
    error,
    localStatus,
    setLocalStatus,
    setOwnKeyDraft,
    choice,
    setChoice,
    provider,
    tavrelOn,
    localReady,
    canContinue,
    setProvider,
    start,
    pickFolder,
  };
}
