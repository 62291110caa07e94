// The main window's library: the recordings and folders the sidebar shows,
// the actions on stored recordings, the meeting-summary flow, and the
// follow-ups of a freshly saved recording.
//
// Guarantees:
// - Every list change replaces entries by id with what a command returned;
//   a failed command leaves the list as it was before that command.
// - The folder list is read again after every folder operation, failed ones
//   included, so the page never keeps a tree the back end refused.
// - Follow-ups of a save and folder suggestions fail silently (console only):
//   the recording stays as it was finalised.
// - Deleting many recordings runs one deletion at a time, in order.

import type { TranscriptionLogEntry } from '../captions/transcriptionLog';
import { batch, computed, signal, type ReadonlySignal, type Signal } from '@preact/signals';
import { CloudApi } from '../api/cloud';
import type { JsonObject } from '../api/common';
import { ConfigApi } from '../api/config';
import { CopilotApi, type ProviderConfig } from '../api/copilot';
import { EngineApi } from '../api/engine';
import { FoldersApi, type Folder } from '../api/folders';
import { RecordingsApi, type Recording, type Utterance } from '../api/recordings';
import { TranscriptionApi } from '../api/transcription';
import { t, tp } from '../i18n';
import { showNotification, type NotificationType } from '../notifications';
import { settingsStore } from '../settings';
import {
  asObject,
  buildProviderConfig,
  describeCloudAiError,
  type EffectiveCoach,
  type EffectiveTranscription,
  type ProviderConfigSources,
  type SettingsDocument,
} from '../settings/effective';
import { openFileDialog } from '../shell';
import { errorText } from '../errors';
import { readTranscriptionError } from './errors';
import { nextTask } from '../schedule';
import {
  CLOSED_SUMMARY,
  storedSummary,
  summaryTemplate,
  summaryTimeoutMs,
  summaryTranscript,
  type SummaryDialogState,
} from './summary';
import { descendantIds, folderPath, type LibraryFilter } from './tree';

export interface FolderSuggestion {
  folderId?: string;
  folderPath: string;
  newFolderName?: string;
  parentId?: string;
}

export interface PendingFolderSuggestion {
  recordingId: string;
  suggestion: FolderSuggestion;
}

/** What the folder dialog submits; a colour left undefined means "not given". */
export interface FolderInput {
  name: string;
  parentId: string | null;
  color?: string | null;
  knowledgeProjectId: string | null;
}

export type { TranscriptionLogEntry } from '../captions/transcriptionLog';

/** What live transcription gathered for the recording that was just saved. */
export interface LiveTranscript {
  finalTranscript: string;
  utterances: Utterance[];
}

/** Where the library reaches the parts of the window that other screens own. */
export interface LibraryHooks {
  refreshCredits(): void;
  markCreditsExhausted(): void;
  markCreditsPaused(): void;
  log(entry: TranscriptionLogEntry): void;
  /** Closes the knowledge and consultation views. */
  closeViews(): void;
  /**
   * Makes a folder (or none) the one the next recording goes into. The main
   * window also follows the folder's linked wiki there.
   */
  changeRecordFolder(id: string | null): void;
  /** What live transcription holds for the recording being saved, now or once its last text has arrived. */
  liveTranscript(): LiveTranscript | Promise<LiveTranscript>;
}

export interface LibraryControllerOptions {
  settings: () => SettingsDocument;
  coach: () => EffectiveCoach;
  transcription: () => EffectiveTranscription;
  providerSources?: ProviderConfigSources;
  notify?: (message: string, type: NotificationType, duration?: number) => void;
  now?: () => Date;
}

const DEFAULT_TITLE_MODEL = 'qwen2.5:3b-instruct-q4_K_M';
const LOG_LIMIT = 80;

export const AUDIO_FILTER = {
  name: 'Audio',
  extensions: ['mp3', 'ogg', 'oga', 'opus', 'wav', 'm4a', 'mp4', 'aac', 'flac', 'webm'],
};

export const pageProviderSources: ProviderConfigSources = {
  engineStatus: () => EngineApi.engineStatus(),
  engineStart: () => EngineApi.engineStart(),
  deviceToken: () => CloudApi.getDeviceToken(),
};

function logId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

function readSuggestion(value: unknown): FolderSuggestion | null {
  const record = asObject(value as JsonObject);
  if (!record || typeof record.folderPath !== 'string') return null;
  const suggestion: FolderSuggestion = { folderPath: record.folderPath };
  if (typeof record.folderId === 'string' && record.folderId !== '') suggestion.folderId = record.folderId;
  if (typeof record.newFolderName === 'string') suggestion.newFolderName = record.newFolderName;
  if (typeof record.parentId === 'string' && record.parentId !== '') suggestion.parentId = record.parentId;
  return suggestion;
}

export class LibraryController {
  readonly recordings = signal<readonly Recording[]>([]);
  /** Set once the first load has ended, either way. */
  readonly loaded = signal(false);
  /** The last load's error; the list shows it with a retry instead of an empty library. */
  readonly loadError = signal<string | null>(null);
  readonly selectedId = signal<string | null>(null);
  readonly folders = signal<readonly Folder[]>([]);
  readonly filter = signal<LibraryFilter>('all');
  readonly pendingSuggestions = signal<readonly PendingFolderSuggestion[]>([]);
  readonly summary = signal<SummaryDialogState>(CLOSED_SUMMARY);
  readonly transcribing = signal(false);
  readonly retitling = signal(false);
  /** Offline entries, newest first, until the window's shared log takes them through `hooks.log`. */
  readonly transcriptionLog = signal<readonly TranscriptionLogEntry[]>([]);

  /** The selected recording as the list holds it, for the recording view. */
  readonly selected = computed(() => {
    // Read once: a signal read per recording would cost a library's load a scan of reads.
    const id = this.selectedId.value;
    const recordings = this.recordings.value;
    return id === null ? null : (recordings.find((r) => r.id === id) ?? null);
  });

  /** The folder the next recording goes into; the recording controller owns it. */
  recordFolder: Signal<string | null> = signal(null);
  recordingActive: ReadonlySignal<boolean> = signal(false);
  hooks: LibraryHooks = {
    refreshCredits: () => {},
    markCreditsExhausted: () => {},
    markCreditsPaused: () => {},
    log: (entry) => {
      this.transcriptionLog.value = [entry, ...this.transcriptionLog.value].slice(0, LOG_LIMIT);
    },
    closeViews: () => {},
    changeRecordFolder: (id) => {
      this.recordFolder.value = id;
    },
    liveTranscript: () => ({ finalTranscript: '', utterances: [] }),
  };

  private readonly shownSummaries = new Set<string>();
  private readonly promptedSummaries = new Set<string>();
  private readonly options: LibraryControllerOptions;
  private readonly notify: (message: string, type: NotificationType, duration?: number) => void;
  private readonly sources: ProviderConfigSources;

  constructor(options: LibraryControllerOptions) {
    this.options = options;
    this.notify = options.notify ?? ((message, type, duration) => void showNotification(message, type, duration));
    this.sources = options.providerSources ?? pageProviderSources;
  }

  // Loading -------------------------------------------------------------------

  async loadRecordings(): Promise<void> {
    try {
      const list = await RecordingsApi.loadRecordings();
      // The answer was parsed in the task that received it; a large library's
      // store fill and list render then run in a task of their own.
      await nextTask();
      batch(() => {
        this.recordings.value = Array.isArray(list) ? list : [];
        this.loadError.value = null;
      });
    } catch (error) {
      console.warn('[library] load_recordings failed:', error);
      this.loadError.value = errorText(error);
    } finally {
      this.loaded.value = true;
    }
  }

  async reloadFolders(): Promise<void> {
    try {
      const list = await FoldersApi.folderList();
      this.folders.value = Array.isArray(list) ? list : [];
    } catch (error) {
      console.warn('[library] folder_list failed:', error);
    }
  }

  replaceRecording(recording: Recording): void {
    this.recordings.value = this.recordings.value.map((r) => (r.id === recording.id ? recording : r));
    const dialog = this.summary.value;
    if (dialog.recording?.id === recording.id) this.summary.value = { ...dialog, recording };
  }

  private prependRecording(recording: Recording): void {
    batch(() => {
      this.recordings.value = [recording, ...this.recordings.value.filter((r) => r.id !== recording.id)];
      this.selectedId.value = recording.id;
    });
  }

  // Selection and the summary dialog ------------------------------------------

  /** The user picked a recording: it opens its summary dialog by itself once per mode in the page's life. */
  select(id: string): void {
    this.hooks.closeViews();
    this.selectedId.value = id;
    if (this.recordingActive.value) return;
    const recording = this.recordings.value.find((r) => r.id === id);
    if (!recording) return;
    const summary = storedSummary(recording);
    if (summary) {
      if (this.shownSummaries.has(id)) return;
      this.shownSummaries.add(id);
      this.summary.value = { isOpen: true, recording, mode: 'display', summary, error: null };
    } else {
      if (this.promptedSummaries.has(id)) return;
      this.promptedSummaries.add(id);
      this.summary.value = { isOpen: true, recording, mode: 'prompt', summary: null, error: null };
    }
  }

  /** The recording view's summary button. */
  openSummary(recording: Recording): void {
    const summary = storedSummary(recording);
    (summary ? this.shownSummaries : this.promptedSummaries).add(recording.id);
    this.summary.value = { isOpen: true, recording, mode: summary ? 'display' : 'prompt', summary, error: null };
  }

  closeSummary(): void {
    this.summary.value = { ...this.summary.value, isOpen: false };
  }

  /** Writes a step of a running flow into the dialog, unless the dialog moved on to another recording. */
  private summaryStep(id: string, change: Partial<SummaryDialogState>): void {
    const dialog = this.summary.value;
    if (dialog.recording?.id === id) this.summary.value = { ...dialog, ...change };
  }

  /** Generate, retry and regenerate of the dialog: transcribes first when there is no transcript. */
  async generateSummary(): Promise<void> {
    let recording = this.summary.value.recording;
    if (!recording) return;
    const id = recording.id;
    try {
      const hadSummary = storedSummary(recording) !== null;
      if (summaryTranscript(recording).trim() === '') {
        this.summaryStep(id, { mode: 'transcribing', error: null });
        const transcribed = await this.transcribeForSummary(recording);
        if (!transcribed) return;
        recording = transcribed;
      }
      this.summaryStep(id, { mode: 'generating', error: null });
      const coach = this.options.coach();
      try {
        const providerCfg = await buildProviderConfig(coach, this.sources, 'app.err.engineNotInstalled');
        const updated = await RecordingsApi.generateMeetingSummary(
          id,
          providerCfg,
          summaryTemplate(this.options.settings()),
          summaryTimeoutMs(coach),
        );
        if (coach.provider === 'sonvale-cloud') this.hooks.refreshCredits();
        this.replaceRecording(updated);
        this.summary.value = {
          isOpen: true,
          recording: updated,
          mode: 'display',
          summary: updated.meetingSummary ?? null,
          error: null,
        };
        this.notify(t(hadSummary ? 'app.toast.sumRegenerated' : 'app.toast.sumGenerated'), 'success');
      } catch (error) {
        const cloud = describeCloudAiError(error);
        if (cloud?.code === 'no_credits') this.hooks.markCreditsExhausted();
        if (cloud?.code === 'paused') this.hooks.markCreditsPaused();
        const message = cloud?.message ?? errorText(error);
        this.summaryStep(id, { mode: 'error', error: message });
        this.notify(t('app.toast.sumError', { error: message }), 'error');
      }
    } catch (error) {
      console.error('generate summary failed', error);
    }
  }

  private async transcribeForSummary(recording: Recording): Promise<Recording | null> {
    const settings = this.options.transcription();
    try {
      const text = await TranscriptionApi.transcribeAudio(recording.filePath, settings);
      const updated = await RecordingsApi.updateRecordingTranscription(recording.id, text);
      this.replaceRecording(updated);
      return updated;
    } catch (error) {
      const failure = this.readFailure(error);
      if (failure?.partialText !== undefined) await this.savePartial(recording.id, failure.partialText);
      this.summaryStep(recording.id, {
        mode: 'error',
        error: t('app.sum.transcribeError', { error: failure?.message ?? errorText(error) }),
      });
      this.notify(t('app.toast.sumTranscribeError'), 'error');
      return null;
    } finally {
      if (settings.provider === 'cloud') this.hooks.refreshCredits();
    }
  }

  /** The transcription error reader with its side effects on the credits. */
  private readFailure(error: unknown) {
    const failure = readTranscriptionError(error);
    if (failure?.cloudKind === 'NoCredits') this.hooks.markCreditsExhausted();
    if (failure?.cloudKind === 'Paused') this.hooks.markCreditsPaused();
    return failure;
  }

  private async savePartial(id: string, text: string): Promise<void> {
    if (text.trim() === '') return;
    try {
      this.replaceRecording(await RecordingsApi.updateRecordingTranscription(id, text));
    } catch (error) {
      console.warn('[library] could not save the partial transcript:', error);
    }
  }

  // File transcription, import, rename, retitle, delete -------------------------

  async transcribe(recording: Recording): Promise<void> {
    const settings = this.options.transcription();
    const model = settings.selectedModel;
    const language = settings.language;
    const entry = (level: TranscriptionLogEntry['level'], phase: TranscriptionLogEntry['phase'], message: string, details: string) =>
      this.hooks.log({
        id: logId(),
        createdAt: (this.options.now?.() ?? new Date()).toISOString(),
        level,
        source: 'offline',
        recordingId: recording.id,
        recordingTitle: recording.title,
        filePath: recording.filePath,
        model,
        language,
        phase,
        message,
        details,
      });
    const fileLines = [
      t('app.log.detailFile', { path: recording.filePath }),
      t('app.log.detailModel', { model }),
      t('app.log.detailLanguage', { language }),
    ];
    this.transcribing.value = true;
    entry('info', 'request', t('app.log.requestSending'), fileLines.join('\n'));
    try {
      const text = await TranscriptionApi.transcribeAudio(recording.filePath, settings);
      this.replaceRecording(await RecordingsApi.updateRecordingTranscription(recording.id, text));
      const filled = text.trim() !== '';
      if (filled) void this.suggestFolder(recording.id, null);
      entry(
        'success',
        'complete',
        t('app.log.transcribed', { count: text.length }),
        filled ? t('app.log.transcribedOk', { count: text.length }) : t('app.log.transcribedEmpty'),
      );
      this.notify(t('app.toast.transcribed'), 'success');
    } catch (error) {
      const failure = this.readFailure(error);
      if (failure?.partialText !== undefined) await this.savePartial(recording.id, failure.partialText);
      const message = failure?.message ?? errorText(error);
      entry(
        'error',
        'error',
        message,
        [t('app.log.detailRecording', { title: recording.title }), ...fileLines, '', message].join('\n'),
      );
      if (failure) this.notify(failure.message, failure.partialText !== undefined ? 'warning' : 'error', 6000);
      else this.notify(t('app.toast.transcribeFailed'), 'error');
    } finally {
      this.transcribing.value = false;
      if (settings.provider === 'cloud') this.hooks.refreshCredits();
    }
  }

  async importAudio(): Promise<void> {
    let picked: string | string[] | null;
    try {
      picked = await openFileDialog({ multiple: false, directory: false, filters: [AUDIO_FILTER] });
    } catch (error) {
      // Without a desktop dialog (headless) the user must learn why nothing opened.
      this.notify(t('app.toast.importFailed', { error: errorText(error) }), 'error');
      return;
    }
    const path = typeof picked === 'string' ? picked : Array.isArray(picked) && picked.length === 1 ? picked[0] : null;
    if (typeof path !== 'string' || path === '') return;
    this.notify('Importando audio…', 'info');
    try {
      const recording = await RecordingsApi.importAudioFile(path);
      this.prependRecording(recording);
      this.hooks.closeViews();
      this.notify('Audio importado', 'success');
      if (await this.autoTranscribeImports()) await this.transcribe(recording);
    } catch (error) {
      this.notify(t('app.toast.importFailed', { error: errorText(error) }), 'error');
    }
  }

  /** The transcription document's own flag (not the settings document's); absent or unreadable counts as on. */
  private async autoTranscribeImports(): Promise<boolean> {
    try {
      const config = asObject(await ConfigApi.loadTranscriptionConfig());
      return config?.autoTranscribe !== false;
    } catch (error) {
      console.warn('[library] get_transcription_config failed:', error);
      return true;
    }
  }

  async rename(id: string, newTitle: string): Promise<void> {
    try {
      this.replaceRecording(await RecordingsApi.renameRecording(id, newTitle));
    } catch (error) {
      this.notify(t('app.toast.renameFailed', { error: errorText(error) }), 'error');
    }
  }

  async retitle(recording: Recording): Promise<void> {
    const text =
      recording.transcription !== null
        ? recording.transcription.trim()
        : (recording.utterances ?? []).map((u) => u.text).join(' ').trim();
    if (text === '') return;
    this.retitling.value = true;
    try {
      const answer = await this.suggestTitle(text);
      if (answer !== null) this.replaceRecording(await RecordingsApi.renameRecording(recording.id, answer));
    } catch (error) {
      this.notify(t('app.toast.retitleFailed', { error: errorText(error) }), 'error');
    } finally {
      this.retitling.value = false;
    }
  }

  /** A title of three characters or more from the transcript, else null. */
  private async suggestTitle(transcript: string): Promise<string | null> {
    const coach = this.options.coach();
    const local = asObject(asObject(coach.providers)?.local);
    const model = typeof local?.model === 'string' && local.model.trim() !== '' ? local.model : DEFAULT_TITLE_MODEL;
    const cloud = coach.provider === 'sonvale-cloud';
    const answer = await CopilotApi.suggestTitleFromTranscript(transcript, { model, cloud });
    if (cloud) this.hooks.refreshCredits();
    return typeof answer === 'string' && answer.trim().length >= 3 ? answer : null;
  }

  async deleteOne(id: string): Promise<void> {
    try {
      await RecordingsApi.deleteRecording(id);
    } catch (error) {
      console.warn('[library] delete_recording failed:', error);
      this.notify(t('app.toast.deleteFailed'), 'error');
      return;
    }
    this.forget([id]);
    this.notify(t('app.toast.recDeleted'), 'info');
  }

  async deleteMany(ids: readonly string[]): Promise<void> {
    const deleted: string[] = [];
    let failed = false;
    for (const id of ids) {
      try {
        await RecordingsApi.deleteRecording(id);
        deleted.push(id);
      } catch (error) {
        failed = true;
        console.warn('[library] delete_recording failed for', id, error);
      }
    }
    this.forget(deleted);
    if (deleted.length > 0) this.notify(tp('fd.deletedToast', deleted.length), 'info');
    if (failed) this.notify(t('app.toast.deleteFailed'), 'error');
  }

  private forget(ids: readonly string[]): void {
    if (ids.length === 0) return;
    const gone = new Set(ids);
    batch(() => {
      this.recordings.value = this.recordings.value.filter((r) => !gone.has(r.id));
      if (this.selectedId.value !== null && gone.has(this.selectedId.value)) this.selectedId.value = null;
    });
  }

  // Folders -------------------------------------------------------------------

  /** A folder filter also makes that folder the one the next recording goes into. */
  setFilter(filter: LibraryFilter): void {
    batch(() => {
      this.filter.value = filter;
      if (typeof filter === 'object') this.hooks.changeRecordFolder(filter.folderId);
    });
  }

  private opFailed(error: unknown): void {
    this.notify(t('fd.opFailed', { error: errorText(error) }), 'error');
  }

  async createFolder(input: FolderInput): Promise<Folder | undefined> {
    try {
      return await FoldersApi.folderCreate(input.name, input.parentId, input.color ?? null, input.knowledgeProjectId);
    } catch (error) {
      this.opFailed(error);
      return undefined;
    } finally {
      await this.reloadFolders();
    }
  }

  async updateFolder(id: string, input: FolderInput): Promise<void> {
    const current = this.folders.value.find((folder) => folder.id === id);
    try {
      if (!current) return;
      if (input.name !== current.name) await FoldersApi.folderRename(id, input.name);
      // A colour given as null is the "Default" choice: it clears the stored one.
      const colorChanged = input.color !== undefined && input.color !== current.color;
      if (colorChanged || input.knowledgeProjectId !== current.knowledgeProjectId) {
        await FoldersApi.folderUpdateMeta(
          id,
          input.color === undefined ? current.color : input.color,
          input.knowledgeProjectId,
        );
      }
      if (input.parentId !== current.parentId) await FoldersApi.folderMove(id, input.parentId);
    } catch (error) {
      this.opFailed(error);
    } finally {
      await this.reloadFolders();
    }
  }

  async moveFolder(id: string, parentId: string | null): Promise<void> {
    try {
      await FoldersApi.folderMove(id, parentId);
    } catch (error) {
      this.opFailed(error);
    } finally {
      await this.reloadFolders();
    }
  }

  /**
   * Deletes a folder; its recordings and sub-folders move to its parent. A
   * filter or record folder that named it (or, for the filter, a folder below
   * it) follows to that parent.
   */
  async deleteFolder(id: string): Promise<void> {
    const before = this.folders.value;
    const removed = before.find((folder) => folder.id === id);
    // Read now: the reload below lets go of a record folder that left the list.
    const wasRecordFolder = this.recordFolder.value === id;
    try {
      await FoldersApi.folderDelete(id);
    } catch (error) {
      this.opFailed(error);
      await this.reloadFolders();
      return;
    }
    await this.loadRecordings();
    await this.reloadFolders();
    if (!removed) return;
    const parent =
      removed.parentId !== null && before.some((folder) => folder.id === removed.parentId) ? removed.parentId : null;
    const filter = this.filter.value;
    if (typeof filter === 'object' && descendantIds(before, id).has(filter.folderId)) {
      this.filter.value = parent === null ? 'all' : { folderId: parent };
    }
    if (wasRecordFolder) this.hooks.changeRecordFolder(parent);
  }

  async moveRecordings(ids: readonly string[], folderId: string | null): Promise<void> {
    let count: number;
    try {
      count = await FoldersApi.recordingsMove([...ids], folderId);
    } catch (error) {
      this.notify(t('fd.moveFailed', { error: errorText(error) }), 'error');
      return;
    }
    this.setFolderOf(ids, folderId);
    const folder = folderId === null ? t('fd.moveToNone') : folderPath(this.folders.value, folderId);
    this.notify(tp('fd.movedToast', typeof count === 'number' ? count : ids.length, { folder }), 'success');
  }

  private setFolderOf(ids: readonly string[], folderId: string | null): void {
    const moved = new Set(ids);
    this.recordings.value = this.recordings.value.map((recording) => {
      if (!moved.has(recording.id)) return recording;
      const { folderId: _old, ...rest } = recording;
      return folderId === null ? rest : { ...rest, folderId };
    });
  }

  /** Files a recording where a suggestion says, creating the suggested folder first when it is new. */
  async applySuggestion(recordingId: string, suggestion: FolderSuggestion): Promise<boolean> {
    try {
      let folderId = suggestion.folderId;
      if (folderId === undefined && suggestion.newFolderName) {
        const created = await FoldersApi.folderCreate(suggestion.newFolderName, suggestion.parentId ?? null, null, null);
        await this.reloadFolders();
        folderId = created.id;
      }
      if (folderId === undefined) return false;
      await FoldersApi.recordingsMove([recordingId], folderId);
      this.setFolderOf([recordingId], folderId);
      this.notify(t('fd.autoFiled', { path: suggestion.folderPath }), 'success');
      return true;
    } catch (error) {
      this.notify(t('fd.moveFailed', { error: errorText(error) }), 'error');
      return false;
    }
  }

  async acceptSuggestion(): Promise<void> {
    const [first, ...rest] = this.pendingSuggestions.value;
    if (!first) return;
    this.pendingSuggestions.value = rest;
    await this.applySuggestion(first.recordingId, first.suggestion);
  }

  dismissSuggestion(): void {
    this.pendingSuggestions.value = this.pendingSuggestions.value.slice(1);
  }

  /** The assistant's answer for the dialog's result line; failures reach the dialog. */
  async runAssistant(request: string): Promise<string> {
    const coach = this.options.coach();
    const providerCfg = await buildProviderConfig(coach, this.sources);
    const outcome = await CopilotApi.assistantOrganize(providerCfg, request);
    if (coach.provider === 'sonvale-cloud') this.hooks.refreshCredits();
    if (outcome.changed === true) {
      await Promise.all([this.loadRecordings(), this.reloadFolders()]);
    }
    const message = typeof outcome.message === 'string' ? outcome.message.trim() : '';
    return message === '' ? t('fd.assistantDone') : message;
  }

  /** The copilot can be asked to organise folders. */
  copilotOn(): boolean {
    return this.options.coach().enabled === true;
  }

  // Follow-ups of a saved recording -------------------------------------------

  /**
   * A recording was just finalised: it is shown at once with what live
   * transcription gathered, while the transcript, speakers, title and folder
   * suggestion are stored in the background.
   */
  recordingSaved(saved: Recording): void {
    const live = this.hooks.liveTranscript();
    if (!(live instanceof Promise)) {
      this.followUpSaved(saved, live, false);
      return;
    }
    // The last captions arrive after the stop: the recording shows at once,
    // its follow-ups wait for them.
    this.prependRecording(saved);
    live.then(
      (text) => this.followUpSaved(saved, text, true),
      (error: unknown) => {
        console.warn('[library] the live transcript was lost:', error);
        this.followUpSaved(saved, { finalTranscript: '', utterances: [] }, true);
      },
    );
  }

  private followUpSaved(saved: Recording, live: LiveTranscript, shown: boolean): void {
    const { finalTranscript, utterances } = live;
    const knownFolder = saved.folderId ?? this.recordFolder.value;
    const id = saved.id;
    const quiet = (what: string) => (error: unknown) => console.warn(`[library] follow-up ${what} failed:`, error);

    if (finalTranscript !== '') {
      RecordingsApi.updateRecordingTranscription(id, finalTranscript)
        .then(() => this.suggestFolder(id, knownFolder))
        .catch(quiet('update_recording_transcription'));
    }
    if (utterances.length > 0) {
      RecordingsApi.updateRecordingUtterances(id, utterances).catch(quiet('update_recording_utterances'));
    }
    const local: Recording = { ...saved };
    if (utterances.length > 0) local.utterances = utterances;
    if (finalTranscript !== '') local.transcription = finalTranscript;
    if (asObject(this.options.settings().naming)?.auto !== false && finalTranscript.trim() !== '') {
      this.suggestTitle(finalTranscript)
        .then(async (answer) => {
          if (answer !== null) this.replaceRecording(await RecordingsApi.renameRecording(id, answer));
        })
        .catch(quiet('title'));
    }
    if (shown) this.replaceRecording(local);
    else this.prependRecording(local);
    if (asObject(this.options.settings().meetingSummary)?.enabledPromptOnStop === true) {
      this.summary.value = { isOpen: true, recording: local, mode: 'prompt', summary: null, error: null };
    }
  }

  /** Asks the copilot for a folder for an unfiled recording; never reports a failure to the user. */
  async suggestFolder(recordingId: string, knownFolder: string | null): Promise<void> {
    try {
      if (this.folders.value.length === 0 || !this.copilotOn() || knownFolder !== null) return;
      if (this.recordings.value.find((r) => r.id === recordingId)?.folderId !== undefined) return;
      const coach = this.options.coach();
      const providerCfg: ProviderConfig = await buildProviderConfig(coach, this.sources);
      const answer = await CopilotApi.suggestRecordingFolder(providerCfg, recordingId);
      if (coach.provider === 'sonvale-cloud') this.hooks.refreshCredits();
      const suggestion = readSuggestion(answer);
      if (!suggestion) return;
      if (asObject(this.options.settings().folders)?.autoApplySuggestion === true) {
        await this.applySuggestion(recordingId, suggestion);
        return;
      }
      this.pendingSuggestions.value = [
        ...this.pendingSuggestions.value.filter((pending) => pending.recordingId !== recordingId),
        { recordingId, suggestion },
      ];
    } catch (error) {
      console.warn('[library] folder suggestion failed:', error);
    }
  }
}

/** The main window's library. */
export const libraryController = new LibraryController({
  settings: () => settingsStore.config.value,
  coach: () => settingsStore.coach.value,
  transcription: () => settingsStore.transcription.value,
});
