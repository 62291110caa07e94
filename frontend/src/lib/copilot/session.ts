// The main window's copilot: which wiki is in force for the next recording,
// the running one and the consultation view; which view is open; what the
// loop and the panel are given; and the cloud AI notices.
//
// One session lives while the main window's page does (`start` / `dispose`);
// every rule here runs synchronously on the page's thread. Project lists are
// numbered so that a slow earlier refresh cannot overwrite a newer one.

import { batch, computed, effect, signal, untracked, type ReadonlySignal, type Signal } from '@preact/signals';
import type { JsonObject } from '../api/common';
import type { CoachSuggestionMirror } from '../api/mirror';
import { t } from '../i18n';
import type { NotificationType } from '../notifications';
import { effectiveDecider, type EffectiveCoach } from '../settings/effective';
import { CopilotLoop, type CoachBackend, type LoopEnvironment, type LoopInputs } from './loop';
import type { TranscriptSource } from './transcript';
import type { CloudAiReport, CoachSuggestion } from './types';

/** The cloud credits as the copilot needs them; the credits store provides them. */
export interface CreditsLink {
  /** The credits level is "exhausted" or the cloud is paused. */
  readonly cloudAiPaused: ReadonlySignal<boolean>;
  markExhausted(): void;
  markPaused(): void;
  refresh(): void;
}

/** A folder of the recordings' tree, as far as the record folder needs it. */
export interface FolderLink {
  id: string;
  knowledgeProjectId?: string | null;
}

export type WorkspaceView = 'knowledge' | 'consultation' | 'meeting';
export type PanelState = 'hidden' | 'open' | 'collapsed';
export type PanelMode = 'meeting' | 'consultation';

export interface CopilotSessionOptions {
  coach: ReadonlySignal<EffectiveCoach>;
  recording: ReadonlySignal<{ isRecording: boolean; isPaused: boolean }>;
  transcript: TranscriptSource;
  projects: Signal<readonly JsonObject[]>;
  selectedProjectId: Signal<string | null>;
  activeProjectId: Signal<string | null>;
  recordFolderId: Signal<string | null>;
  systemDocument: Signal<string>;
  panelOpen: Signal<boolean>;
  /** Whether the knowledge view shows; the session's own flag when absent. */
  knowledgeOpen?: Signal<boolean>;
  /** The recording the workspace shows; a start clears it so that the live meeting shows. */
  selectedRecordingId?: Signal<string | null>;
  credits: CreditsLink;
  backend: CoachBackend;
  broadcastSuggestions: (suggestions: CoachSuggestionMirror[]) => Promise<unknown>;
  notify: (message: string, type: NotificationType, duration: number) => void;
  openSettings: (section: string) => void;
  now?: () => number;
  loopEnvironment?: Partial<LoopEnvironment>;
}

/** Credits are refreshed on cloud AI reports at most this often. */
export const CREDITS_REFRESH_MS = 60_000;
export const NOTICE_MS = 8000;
/** How many cards the widget mirrors. */
export const MIRRORED_CARDS = 2;

function idOf(project: JsonObject | undefined): string | null {
  return typeof project?.id === 'string' ? project.id : null;
}

function findProject(list: readonly JsonObject[], id: string | null): JsonObject | undefined {
  return id === null ? undefined : list.find((project) => project.id === id);
}

export function mirrorOf(cards: readonly CoachSuggestion[]): CoachSuggestionMirror[] {
  return cards.slice(0, MIRRORED_CARDS).map(({ id, text, createdAt, status }) => ({ id, text, createdAt, status }));
}

export class CopilotSession {
  readonly loop: CopilotLoop;
  readonly consultationProjectId = signal<string | null>(null);
  /** The knowledge view is shown (the knowledge store's flag, when given). */
  readonly knowledgeOpen: Signal<boolean>;
  readonly consultationOpen = signal(false);
  /** Raised whenever the panel must be created anew. */
  readonly panelGeneration = signal(0);
  readonly draftDocument = signal('');

  readonly workspaceView: ReadonlySignal<WorkspaceView>;
  readonly panelState: ReadonlySignal<PanelState>;
  readonly mode: ReadonlySignal<PanelMode>;
  /** The wiki the panel shows: consultation's in consultation, else the recording's, else the next one's. */
  readonly projectInForce: ReadonlySignal<JsonObject | undefined>;

  private readonly options: CopilotSessionOptions;
  private readonly now: () => number;
  private sessionStartedAt: number | null = null;
  private noticeArmed = true;
  private lastCreditsRefresh = Number.NEGATIVE_INFINITY;
  private stops: Array<() => void> = [];

  constructor(options: CopilotSessionOptions) {
    this.options = options;
    this.knowledgeOpen = options.knowledgeOpen ?? signal(false);
    this.now = options.now ?? (() => Date.now());
    const { coach, recording } = options;
    this.workspaceView = computed(() =>
      this.knowledgeOpen.value ? 'knowledge' : this.consultationOpen.value ? 'consultation' : 'meeting',
    );
    this.panelState = computed(() =>
      this.knowledgeOpen.value || coach.value.enabled !== true
        ? 'hidden'
        : options.panelOpen.value
          ? 'open'
          : 'collapsed',
    );
    this.mode = computed(() => (this.consultationOpen.value ? 'consultation' : 'meeting'));
    // The recording's state also changes with its sources and warnings; what follows needs only two flags of it.
    const isRecording = computed(() => recording.value.isRecording);
    const isPaused = computed(() => recording.value.isPaused);
    this.projectInForce = computed(() => {
      const id = this.consultationOpen.value
        ? this.consultationProjectId.value
        : isRecording.value
          ? options.activeProjectId.value
          : options.selectedProjectId.value;
      return findProject(options.projects.value, id);
    });
    const inputs = computed<LoopInputs>(() => {
      const config = coach.value;
      const activeProjectId = options.activeProjectId.value;
      const name = findProject(options.projects.value, activeProjectId)?.name;
      return {
        config,
        systemDoc: options.systemDocument.value,
        active: isRecording.value && config.enabled === true,
        activeProjectId,
        activeProjectName: typeof name === 'string' ? name : null,
        consultationProjectId: this.consultationProjectId.value,
        consultation: this.consultationOpen.value,
        capturePaused: isPaused.value,
        decider: effectiveDecider(config),
        cloudAiPaused: options.credits.cloudAiPaused.value,
      };
    });
    this.loop = new CopilotLoop({
      inputs: () => inputs.value,
      transcript: options.transcript,
      getSessionMs: () => (this.sessionStartedAt === null ? 0 : this.now() - this.sessionStartedAt),
      onCloudAi: (report) => this.cloudAiReport(report),
      backend: options.backend,
      environment: options.loopEnvironment,
    });
  }

  start(): void {
    const { options } = this;
    let wasRecording = options.recording.peek().isRecording;
    this.stops.push(
      // The recording's own wiki exists only while it runs.
      effect(() => {
        const recording = options.recording.value.isRecording;
        if (recording === wasRecording) return;
        wasRecording = recording;
        untracked(() => (recording ? this.recordingStarted() : this.recordingEnded()));
      }),
    );
    let lastProjects = options.projects.peek();
    this.stops.push(
      effect(() => {
        const list = options.projects.value;
        const old = lastProjects;
        if (list === old) return;
        lastProjects = list;
        untracked(() => this.projectsChanged(old, list));
      }),
    );
    this.loop.start();
    let lastMirror = '';
    this.stops.push(
      effect(() => {
        const mirror = mirrorOf(this.loop.suggestions.value);
        const key = JSON.stringify(mirror);
        if (key === lastMirror) return;
        lastMirror = key;
        options.broadcastSuggestions(mirror).catch(() => {});
      }),
    );
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.loop.dispose();
  }

  // However a recording starts (dock, shortcut, widget, test call), the
  // workspace turns to the live meeting: no stored recording, no wikis
  // screen, no consultation, so the panel is in meeting mode and shows the
  // automatic cards.
  private recordingStarted(): void {
    const { options } = this;
    this.sessionStartedAt = this.now();
    batch(() => {
      if (options.selectedRecordingId) options.selectedRecordingId.value = null;
      const selected = options.selectedProjectId.peek();
      options.activeProjectId.value = selected;
      this.consultationProjectId.value = selected;
      this.closeViews();
      this.loop.clear();
      this.loop.setPaused(false);
    });
  }

  private recordingEnded(): void {
    const { options } = this;
    batch(() => {
      // The list may have lost the recording's wiki meanwhile; now it goes too.
      options.activeProjectId.value = null;
      this.consultationProjectId.value = options.selectedProjectId.peek();
      this.closeViews();
      this.dropMissing(options.projects.peek());
    });
  }

  /** The knowledge and consultation views close; the workspace shows the meeting. */
  closeViews(): void {
    batch(() => {
      this.knowledgeOpen.value = false;
      this.consultationOpen.value = false;
    });
  }

  private get recording(): boolean {
    return this.options.recording.peek().isRecording;
  }

  // The ready view and the consultation view ---------------------------------

  /** The wiki picker of the ready view. */
  selectProject(id: string | null): void {
    batch(() => {
      this.options.selectedProjectId.value = id;
      if (!this.recording) this.consultationProjectId.value = id;
    });
  }

  /** The consultation view's wiki. */
  selectConsultationProject(id: string | null): void {
    batch(() => {
      this.consultationProjectId.value = id;
      if (!this.recording) this.options.selectedProjectId.value = id;
    });
  }

  /** "Consult" of the ready view. */
  consult(): void {
    if (this.options.coach.peek().enabled !== true) {
      this.options.openSettings('coach');
      return;
    }
    this.openConsultation(this.options.selectedProjectId.peek());
  }

  private openConsultation(projectId: string | null): void {
    batch(() => {
      this.knowledgeOpen.value = false;
      this.consultationOpen.value = true;
      this.consultationProjectId.value = projectId;
      this.draftDocument.value = this.options.systemDocument.peek();
      this.options.panelOpen.value = true;
    });
  }

  openKnowledge(): void {
    this.knowledgeOpen.value = true;
  }

  closeKnowledge(): void {
    this.knowledgeOpen.value = false;
  }

  /** Try a wiki from the knowledge screen or the settings window. */
  tryProject(id: string): void {
    if (this.options.coach.peek().enabled !== true) {
      batch(() => {
        if (!this.recording) {
          this.options.selectedProjectId.value = id;
          this.consultationProjectId.value = id;
        }
        this.knowledgeOpen.value = false;
        this.consultationOpen.value = false;
      });
      this.options.openSettings('coach');
      return;
    }
    batch(() => {
      this.openConsultation(id);
      if (!this.recording) this.options.selectedProjectId.value = id;
    });
  }

  /** The panel's mode bar. */
  changeMode(mode: PanelMode): void {
    batch(() => {
      const entering = mode === 'consultation' && !this.consultationOpen.peek();
      this.knowledgeOpen.value = false;
      this.consultationOpen.value = mode === 'consultation';
      if (entering) {
        this.draftDocument.value = this.options.systemDocument.peek();
        this.options.panelOpen.value = true;
      }
    });
  }

  /** The instructions in force (the panel's text area and the consultation view's document). */
  changeDocument(text: string): void {
    batch(() => {
      this.options.systemDocument.value = text;
      this.draftDocument.value = text;
    });
  }

  changeDraft(text: string): void {
    this.draftDocument.value = text;
  }

  togglePanel(): void {
    this.options.panelOpen.value = !this.options.panelOpen.peek();
  }

  // Projects and folders --------------------------------------------------------

  // Whoever refreshes the list (the knowledge store numbers its refreshes),
  // the session follows it: a changed prompt in force re-creates the panel,
  // and wikis that left the list are let go.
  private projectsChanged(old: readonly JsonObject[], list: readonly JsonObject[]): void {
    const { options } = this;
    const inForce = this.recording ? options.activeProjectId.peek() : options.selectedProjectId.peek();
    const promptChanged = [inForce, this.consultationProjectId.peek()].some((id) => {
      if (id === null) return false;
      const before = findProject(old, id);
      const after = findProject(list, id);
      return before !== undefined && after !== undefined && before.prompt !== after.prompt;
    });
    batch(() => {
      if (promptChanged) {
        this.loop.cancelPending(t('ch.cancel.context'));
        this.panelGeneration.value += 1;
      }
      this.dropMissing(list);
    });
  }

  private dropMissing(list: readonly JsonObject[]): void {
    const { options } = this;
    const known = new Set(list.map(idOf));
    const keep = (id: string | null) => (id !== null && known.has(id) ? id : null);
    options.selectedProjectId.value = keep(options.selectedProjectId.peek());
    this.consultationProjectId.value = keep(this.consultationProjectId.peek());
    if (!this.recording) options.activeProjectId.value = keep(options.activeProjectId.peek());
  }

  /** The ready view's record folder, or a folder filter chosen in the sidebar. */
  changeRecordFolder(id: string | null, folders: readonly FolderLink[]): void {
    const { options } = this;
    batch(() => {
      options.recordFolderId.value = id;
      if (id === null || this.recording) return;
      const linked = folders.find((folder) => folder.id === id)?.knowledgeProjectId ?? null;
      if (linked !== null && findProject(options.projects.peek(), linked)) {
        options.selectedProjectId.value = linked;
        this.consultationProjectId.value = linked;
      }
    });
  }

  foldersChanged(folders: readonly FolderLink[]): void {
    const current = this.options.recordFolderId.peek();
    if (current !== null && !folders.some((folder) => folder.id === current)) this.options.recordFolderId.value = null;
  }

  // Cloud AI --------------------------------------------------------------------

  cloudAiReport(report: CloudAiReport): void {
    const { credits, notify } = this.options;
    if (report === 'used') {
      this.noticeArmed = true;
    } else {
      if (report === 'no_credits') credits.markExhausted();
      else credits.markPaused();
      if (this.noticeArmed) {
        this.noticeArmed = false;
        notify(t(report === 'paused' ? 'cloud.tavrel.stoppedPaused' : 'cloud.tavrel.stoppedNoCredits'), 'warning', NOTICE_MS);
      }
    }
    const now = this.now();
    if (now - this.lastCreditsRefresh >= CREDITS_REFRESH_MS) {
      this.lastCreditsRefresh = now;
      credits.refresh();
    }
  }
}
