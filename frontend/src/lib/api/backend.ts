// One typed function per back-end command. Each wrapper sends exactly the keys
// the command expects: optional values that the command reads as "none" go out
// as null (never left out), so that the back end never sees a stale default.
// Wrappers keep no state, never retry and put no order between calls.

import { callCommand, subscribeEvent, type EventCallback, type JsonValue, type Unsubscribe } from '../bridge';
import { CloudApi } from './cloud';
import { LocalSttApi } from './localStt';
import type {
  AudioSource,
  CaptureError,
  CoachDelta,
  CoachLog,
  CoachProgress,
  CoachSuggestionMirror,
  DecideInput,
  ElaborateInput,
  Folder,
  JsonObject,
  ProviderConfig,
  Recording,
  RecordingMirror,
  ResponseMode,
  SettingsDocument,
  SystemAudioChunk,
  SystemAudioStartResult,
  TitleOptions,
  TranscriptionSettings,
  Utterance,
  WaveformPeaks,
} from './types';

/** Resolves once the command has run, dropping its unit result. */
async function run(cmd: string, args?: object): Promise<void> {
  await callCommand<null>(cmd, args);
}

/** The bytes of a PCM block as the array of byte values the back end decodes. */
function byteValues(chunk: ArrayBuffer | ArrayBufferView | readonly number[]): number[] {
  if (Array.isArray(chunk)) return [...(chunk as readonly number[])];
  const view = ArrayBuffer.isView(chunk)
    ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength)
    : new Uint8Array(chunk as ArrayBuffer);
  return Array.from(view);
}

/**
 * Transcribes a whole file with the provider the settings name.
 * Language and model fall back to "en" and "nova-3"; with the user's own
 * Deepgram account a key in the settings (even an empty one) wins over the
 * stored one, which is fetched only when the settings carry none.
 */
async function transcribeWithProvider(filePath: string, settings: TranscriptionSettings): Promise<string> {
  const language = settings.language || 'en';
  const model = settings.selectedModel || 'nova-3';
  if (settings.provider === 'cloud') return CloudApi.transcribeFile(filePath, language, model);
  if (settings.provider === 'local') return LocalSttApi.transcribeFile(filePath, language);
  const apiKey =
    typeof settings.apiKey === 'string' ? settings.apiKey : await BackendApi.getDeepgramApiKey();
  return callCommand<string>('transcribe_audio', { filePath, apiKey, language, model });
}

export const BackendApi = {
  // Settings, windows and desktop ------------------------------------------

  loadAppConfiguration: () => callCommand<SettingsDocument>('get_config'),
  saveAppConfiguration: (config: SettingsDocument) => run('save_config', { config }),
  loadTranscriptionConfig: () => callCommand<JsonObject>('get_transcription_config'),
  saveTranscriptionConfig: (config: JsonObject) => run('save_transcription_config', { config }),
  getDeepgramApiKey: () => callCommand<string>('get_deepgram_api_key'),
  setPromptLanguage: (language: string) => run('set_prompt_language', { language }),
  readTextFile: (path: string) => callCommand<string>('read_text_file', { path }),
  openRecordingsFolder: (recordingId?: string | null) =>
    run('open_recordings_folder', { recordingId: recordingId ?? null }),
  openFolder: (path: string) => run('open_folder', { path }),
  showWidget: () => run('show_widget'),
  hideWidget: () => run('hide_widget'),
  toggleWidget: () => run('toggle_widget_cmd'),
  broadcastRecordingState: (state: RecordingMirror) => run('broadcast_recording_state', { state }),
  broadcastCoachSuggestions: (suggestions: CoachSuggestionMirror[]) =>
    run('broadcast_coach_suggestions', { suggestions }),
  getRecordingState: () => callCommand<RecordingMirror | null>('get_recording_state'),
  getCoachSuggestions: () => callCommand<CoachSuggestionMirror[]>('get_coach_suggestions'),
  getAppVersion: () => callCommand<string>('get_app_version'),
  minimizeWindow: () => run('minimize_window'),
  maximizeWindow: () => run('maximize_window'),
  closeWindow: () => run('close_window'),
  isMaximized: () => callCommand<boolean>('is_maximized'),
  openSystemSettings: (settingsType: string) => run('open_system_settings', { settingsType }),
  setAutoLaunch: (enabled: boolean) => run('set_auto_launch', { enabled }),
  getAudioSources: () => callCommand<AudioSource[]>('get_audio_sources'),

  // Recordings and folders ----------------------------------------------------

  loadRecordings: () => callCommand<Recording[]>('load_recordings'),
  deleteRecording: (id: string) => run('delete_recording', { id }),
  renameRecording: (id: string, newTitle: string) => callCommand<Recording>('rename_recording', { id, newTitle }),
  updateRecordingTranscription: (id: string, transcription: string) =>
    callCommand<Recording>('update_recording_transcription', { id, transcription }),
  updateRecordingUtterances: (id: string, utterances: Utterance[]) =>
    callCommand<Recording>('update_recording_utterances', { id, utterances }),
  importAudioFile: (sourcePath: string, originalName?: string) =>
    callCommand<Recording>('import_audio_file', { sourcePath, originalName }),
  getWaveformPeaks: (filePath: string, buckets: number) =>
    callCommand<WaveformPeaks>('get_waveform_peaks', { filePath, buckets }),
  generateMeetingSummary: (
    recordingId: string,
    providerCfg: ProviderConfig,
    promptTemplate: string,
    timeoutMs?: number | null,
  ) =>
    callCommand<Recording>('generate_meeting_summary', {
      recordingId,
      providerCfg,
      promptTemplate,
      timeoutMs: timeoutMs ?? null,
    }),
  folderList: () => callCommand<Folder[]>('folder_list'),
  folderCreate: (
    name: string,
    parentId?: string | null,
    color?: string | null,
    knowledgeProjectId?: string | null,
  ) =>
    callCommand<Folder>('folder_create', {
      name,
      parentId: parentId ?? null,
      color: color ?? null,
      knowledgeProjectId: knowledgeProjectId ?? null,
    }),
  folderRename: (id: string, name: string) => run('folder_rename', { id, name }),
  folderUpdateMeta: (id: string, color?: string | null, knowledgeProjectId?: string | null) =>
    run('folder_update_meta', { id, color: color ?? null, knowledgeProjectId: knowledgeProjectId ?? null }),
  folderMove: (id: string, parentId: string | null) => run('folder_move', { id, parentId: parentId ?? null }),
  folderDelete: (id: string) => run('folder_delete', { id }),
  recordingsMove: (ids: string[], folderId: string | null) =>
    callCommand<number>('recordings_move', { ids, folderId: folderId ?? null }),

  // Capture and transcription -------------------------------------------------

  startStreamingRecording: (sampleRate = 48000, channels = 1) =>
    callCommand<string>('start_recording_stream', { sampleRate, channels }),
  writeAudioChunk: (sessionId: string, chunk: ArrayBuffer | ArrayBufferView | readonly number[]) =>
    run('write_audio_chunk', { sessionId, chunk: byteValues(chunk) }),
  finalizeRecording: (sessionId: string, duration: number, title: string, folderId?: string | null) =>
    callCommand<Recording>('finalize_recording', { sessionId, duration, title, folderId: folderId ?? null }),
  abortRecording: (sessionId: string) => run('abort_recording', { sessionId }),
  /** Rejects with the `CaptureError` object of the back end. */
  startSystemAudioCapture: (captureId: string) =>
    callCommand<SystemAudioStartResult>('start_system_audio_capture', { captureId }),
  stopSystemAudioCapture: (captureId?: string | null) =>
    run('stop_system_audio_capture', { captureId: captureId ?? null }),
  transcribeAudio: transcribeWithProvider,
  transcribeOnly: transcribeWithProvider,

  // Copilot and AI ---------------------------------------------------------------

  aiCoachTestConnection: (providerCfg: ProviderConfig) =>
    callCommand<string>('ai_coach_test_connection', { providerCfg }),
  aiCoachDecide: (input: DecideInput) => callCommand<JsonObject>('ai_coach_decide', { input }),
  aiCoachCancelDecision: (runId: string) => run('ai_coach_cancel_decision', { runId }),
  /** The text arrives as "coach:delta" events. */
  aiCoachSuggest: (
    runId: string,
    providerCfg: ProviderConfig,
    systemDoc: string,
    transcript: string,
    projectId?: string | null,
    responseMode: ResponseMode = 'bullets',
    timeoutMs?: number,
  ) =>
    run('ai_coach_suggest', {
      runId,
      providerCfg,
      systemDoc,
      transcript,
      projectId: projectId ?? null,
      responseMode,
      timeoutMs,
    }),
  aiCoachElaborate: (input: ElaborateInput) =>
    callCommand<JsonObject>('ai_coach_elaborate', {
      input: {
        runId: input.runId,
        investigate: input.investigate,
        providerCfg: input.providerCfg,
        systemDoc: input.systemDoc,
        transcript: input.transcript,
        projectId: input.projectId ?? null,
        userFocus: input.userFocus ?? null,
        timeoutMs: input.timeoutMs,
      },
    }),
  aiCoachCancel: (runId: string) => run('ai_coach_cancel', { runId }),
  suggestTitleFromTranscript: (transcript: string, options: TitleOptions = {}) => {
    const args: { transcript: string; model?: string; cloud?: boolean } = { transcript };
    if (options.model !== undefined) args.model = options.model;
    if (options.cloud !== undefined) args.cloud = options.cloud;
    return callCommand<string>('suggest_title_from_transcript', args);
  },
  suggestRecordingFolder: (providerCfg: ProviderConfig, recordingId: string) =>
    callCommand<JsonObject | null>('suggest_recording_folder', { providerCfg, recordingId }),
  assistantOrganize: (providerCfg: ProviderConfig, request: string) =>
    callCommand<JsonObject>('assistant_organize', { providerCfg, request }),

  // Knowledge base -----------------------------------------------------------------

  ragListProjects: () => callCommand<JsonObject[]>('rag_list_projects'),
  ragCreateProject: (input: JsonObject) => callCommand<JsonObject>('rag_create_project', { input }),
  ragCreateDemoProject: (locale: string) => callCommand<JsonObject>('rag_create_demo_project', { locale }),
  ragUpdateProject: (input: JsonObject) => callCommand<JsonObject>('rag_update_project', { input }),
  ragDeleteProject: (id: string) => callCommand<JsonValue>('rag_delete_project', { id }),
  ragListDocuments: (projectId: string) => callCommand<JsonObject[]>('rag_list_documents', { projectId }),
  ragImportDocuments: (projectId: string, sourcePaths: string[]) =>
    callCommand<JsonValue>('rag_import_documents', { projectId, sourcePaths }),
  ragImportDirectory: (projectId: string, directoryPath: string) =>
    callCommand<JsonValue>('rag_import_directory', { projectId, directoryPath }),
  ragReindexDocument: (documentId: string) => callCommand<JsonValue>('rag_reindex_document', { documentId }),
  ragRefreshImported: (projectId: string) => callCommand<JsonValue>('rag_refresh_imported', { projectId }),
  ragTestQuery: (projectId: string, query: string) =>
    callCommand<JsonValue>('rag_test_query', { projectId, query }),
  ragListFolders: (projectId: string) => callCommand<JsonObject[]>('rag_list_folders', { projectId }),
  ragLinkFolder: (projectId: string, directoryPath: string) =>
    callCommand<JsonValue>('rag_link_folder', { projectId, directoryPath }),
  ragSyncFolder: (id: string) => callCommand<JsonValue>('rag_sync_folder', { id }),
  ragUnlinkFolder: (id: string) => callCommand<JsonValue>('rag_unlink_folder', { id }),
  ragImportDocument: (projectId: string, sourcePath: string) =>
    callCommand<JsonValue>('rag_import_document', { projectId, sourcePath }),
  ragSearch: (projectId: string, query: string, limit: number) =>
    callCommand<JsonValue>('rag_search', { projectId, query, limit }),
  ragStatus: (projectId?: string | null) => callCommand<JsonValue>('rag_status', { projectId: projectId ?? null }),

  // Local model engine ---------------------------------------------------------------

  engineStatus: () => callCommand<JsonObject>('engine_status'),
  /** Resolves with the engine's port. */
  engineStart: () => callCommand<number>('engine_start'),
  engineStop: () => run('engine_stop'),
  engineInstalledModels: () => callCommand<JsonValue>('engine_installed_models'),
  engineInstall: () => callCommand<JsonValue>('engine_install'),
  enginePullModel: (model: string) => callCommand<JsonValue>('engine_pull_model', { model }),
  engineDeleteModel: (model: string) => callCommand<JsonValue>('engine_delete_model', { model }),
  engineWarmup: (model: string) => callCommand<JsonValue>('engine_warmup', { model }),
  engineSetModel: (model: string) => callCommand<JsonValue>('engine_set_model', { model }),
  engineBenchmark: (model: string) => callCommand<JsonValue>('engine_benchmark', { model }),
  engineRuntimeInfo: () => callCommand<JsonValue>('engine_runtime_info'),
  engineSystemInfo: () => callCommand<JsonObject>('engine_system_info'),
  engineCatalogWithFit: (vramOverrideMb?: number | null) =>
    callCommand<JsonValue>('engine_catalog_with_fit', { vramOverrideMb: vramOverrideMb ?? null }),
  engineRegistry: (vramOverrideMb?: number | null, forceRefresh = false) =>
    callCommand<JsonValue>('engine_registry', { vramOverrideMb: vramOverrideMb ?? null, forceRefresh }),

  // Event subscriptions ------------------------------------------------------------------

  subscribeCoach: (callback: EventCallback<CoachDelta>): Promise<Unsubscribe> =>
    subscribeEvent('coach:delta', callback),
  subscribeCoachLog: (callback: EventCallback<CoachLog>): Promise<Unsubscribe> =>
    subscribeEvent('coach:log', callback),
  subscribeCoachProgress: (callback: EventCallback<CoachProgress>): Promise<Unsubscribe> =>
    subscribeEvent('coach:progress', callback),
  subscribeRagFolders: (callback: EventCallback<{ projectId: string }>): Promise<Unsubscribe> =>
    subscribeEvent('rag:folders-changed', callback),
  onSystemAudioInfo: (callback: EventCallback<SystemAudioStartResult>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-info', callback),
  onSystemAudioChunk: (callback: EventCallback<SystemAudioChunk>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-chunk', callback),
  onSystemAudioError: (callback: EventCallback<CaptureError>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-error', callback),
};
