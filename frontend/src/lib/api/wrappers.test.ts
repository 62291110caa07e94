import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPageBridge } from '../../test/fakeBridge';
import {
  CaptureApi,
  CloudApi,
  ConfigApi,
  CopilotApi,
  EngineApi,
  FoldersApi,
  KnowledgeApi,
  LocalSttApi,
  MirrorApi,
  RecordingsApi,
  SystemApi,
  UpdatesApi,
  type ProviderConfig,
} from '.';

const provider: ProviderConfig = { kind: 'ollama', url: 'http://127.0.0.1:11434', model: 'm' };
const mirror = { isRecording: true, isPaused: false, duration: 12.5 };

// [wrapper call, command, exact argument object on the wire]
type Case = [string, () => Promise<unknown>, string, Record<string, unknown>];

const cases: Case[] = [
  // Settings, windows and desktop
  ['loadAppConfiguration', () => ConfigApi.loadAppConfiguration(), 'get_config', {}],
  ['saveAppConfiguration', () => ConfigApi.saveAppConfiguration({ a: 1 }), 'save_config', { config: { a: 1 } }],
  ['loadTranscriptionConfig', () => ConfigApi.loadTranscriptionConfig(), 'get_transcription_config', {}],
  ['saveTranscriptionConfig', () => ConfigApi.saveTranscriptionConfig({ b: 2 }), 'save_transcription_config', { config: { b: 2 } }],
  ['getDeepgramApiKey', () => ConfigApi.getDeepgramApiKey(), 'get_deepgram_api_key', {}],
  ['setPromptLanguage', () => ConfigApi.setPromptLanguage('es'), 'set_prompt_language', { language: 'es' }],
  ['readTextFile', () => SystemApi.readTextFile('/tmp/a.md'), 'read_text_file', { path: '/tmp/a.md' }],
  ['openRecordingsFolder(id)', () => SystemApi.openRecordingsFolder('r1'), 'open_recordings_folder', { recordingId: 'r1' }],
  ['openRecordingsFolder()', () => SystemApi.openRecordingsFolder(), 'open_recordings_folder', { recordingId: null }],
  ['openFolder', () => SystemApi.openFolder('/x'), 'open_folder', { path: '/x' }],
  ['showWidget', () => SystemApi.showWidget(), 'show_widget', {}],
  ['hideWidget', () => SystemApi.hideWidget(), 'hide_widget', {}],
  ['toggleWidget', () => SystemApi.toggleWidget(), 'toggle_widget_cmd', {}],
  ['broadcastRecordingState', () => MirrorApi.broadcastRecordingState(mirror), 'broadcast_recording_state', { state: mirror }],
  [
    'broadcastCoachSuggestions',
    () => MirrorApi.broadcastCoachSuggestions([{ id: 's', text: 't', createdAt: 5, status: 'new' }]),
    'broadcast_coach_suggestions',
    { suggestions: [{ id: 's', text: 't', createdAt: 5, status: 'new' }] },
  ],
  ['getRecordingState', () => MirrorApi.getRecordingState(), 'get_recording_state', {}],
  ['getCoachSuggestions', () => MirrorApi.getCoachSuggestions(), 'get_coach_suggestions', {}],
  ['getAppVersion', () => SystemApi.getAppVersion(), 'get_app_version', {}],
  ['minimizeWindow', () => SystemApi.minimizeWindow(), 'minimize_window', {}],
  ['maximizeWindow', () => SystemApi.maximizeWindow(), 'maximize_window', {}],
  ['closeWindow', () => SystemApi.closeWindow(), 'close_window', {}],
  ['isMaximized', () => SystemApi.isMaximized(), 'is_maximized', {}],
  ['openSystemSettings', () => SystemApi.openSystemSettings('microphone'), 'open_system_settings', { settingsType: 'microphone' }],
  ['setAutoLaunch', () => SystemApi.setAutoLaunch(true), 'set_auto_launch', { enabled: true }],
  ['getAudioSources', () => CaptureApi.getAudioSources(), 'get_audio_sources', {}],

  // Recordings and folders
  ['loadRecordings', () => RecordingsApi.loadRecordings(), 'load_recordings', {}],
  ['deleteRecording', () => RecordingsApi.deleteRecording('r1'), 'delete_recording', { id: 'r1' }],
  ['renameRecording', () => RecordingsApi.renameRecording('r1', 'New'), 'rename_recording', { id: 'r1', newTitle: 'New' }],
  [
    'updateRecordingTranscription',
    () => RecordingsApi.updateRecordingTranscription('r1', ''),
    'update_recording_transcription',
    { id: 'r1', transcription: '' },
  ],
  [
    'updateRecordingUtterances',
    () => RecordingsApi.updateRecordingUtterances('r1', [{ start: 0, end: 1, text: 'hi' }]),
    'update_recording_utterances',
    { id: 'r1', utterances: [{ start: 0, end: 1, text: 'hi' }] },
  ],
  ['importAudioFile', () => RecordingsApi.importAudioFile('/a/b.mp3'), 'import_audio_file', { sourcePath: '/a/b.mp3' }],
  [
    'importAudioFile(name)',
    () => RecordingsApi.importAudioFile('/a/b.mp3', 'b.mp3'),
    'import_audio_file',
    { sourcePath: '/a/b.mp3', originalName: 'b.mp3' },
  ],
  ['getWaveformPeaks', () => RecordingsApi.getWaveformPeaks('/r.wav', 800), 'get_waveform_peaks', { filePath: '/r.wav', buckets: 800 }],
  [
    'generateMeetingSummary()',
    () => RecordingsApi.generateMeetingSummary('r1', provider, 'tpl'),
    'generate_meeting_summary',
    { recordingId: 'r1', providerCfg: provider, promptTemplate: 'tpl', timeoutMs: null },
  ],
  [
    'generateMeetingSummary(timeout)',
    () => RecordingsApi.generateMeetingSummary('r1', provider, 'tpl', 60000),
    'generate_meeting_summary',
    { recordingId: 'r1', providerCfg: provider, promptTemplate: 'tpl', timeoutMs: 60000 },
  ],
  ['folderList', () => FoldersApi.folderList(), 'folder_list', {}],
  [
    'folderCreate(name)',
    () => FoldersApi.folderCreate('Work'),
    'folder_create',
    { name: 'Work', parentId: null, color: null, knowledgeProjectId: null },
  ],
  [
    'folderCreate(all)',
    () => FoldersApi.folderCreate('Work', 'p', '#fff', 'k'),
    'folder_create',
    { name: 'Work', parentId: 'p', color: '#fff', knowledgeProjectId: 'k' },
  ],
  ['folderRename', () => FoldersApi.folderRename('f', 'N'), 'folder_rename', { id: 'f', name: 'N' }],
  ['folderUpdateMeta()', () => FoldersApi.folderUpdateMeta('f'), 'folder_update_meta', { id: 'f', color: null, knowledgeProjectId: null }],
  ['folderUpdateMeta(all)', () => FoldersApi.folderUpdateMeta('f', 'red', 'k'), 'folder_update_meta', { id: 'f', color: 'red', knowledgeProjectId: 'k' }],
  ['folderMove(top)', () => FoldersApi.folderMove('f', null), 'folder_move', { id: 'f', parentId: null }],
  ['folderMove', () => FoldersApi.folderMove('f', 'p'), 'folder_move', { id: 'f', parentId: 'p' }],
  ['folderDelete', () => FoldersApi.folderDelete('f'), 'folder_delete', { id: 'f' }],
  ['recordingsMove', () => FoldersApi.recordingsMove(['a', 'b'], null), 'recordings_move', { ids: ['a', 'b'], folderId: null }],

  // Capture and transcription
  ['startStreamingRecording()', () => CaptureApi.startStreamingRecording(), 'start_recording_stream', { sampleRate: 48000, channels: 1 }],
  ['writeAudioChunk(byte values)', () => CaptureApi.writeAudioChunk('s', [1, 0, 255, 255]), 'write_audio_chunk', { sessionId: 's', chunk: [1, 0, 255, 255] }],
  [
    'finalizeRecording()',
    () => CaptureApi.finalizeRecording('s', 3.5, 'T'),
    'finalize_recording',
    { sessionId: 's', duration: 3.5, title: 'T', folderId: null },
  ],
  [
    'finalizeRecording(folder)',
    () => CaptureApi.finalizeRecording('s', 3.5, 'T', 'f'),
    'finalize_recording',
    { sessionId: 's', duration: 3.5, title: 'T', folderId: 'f' },
  ],
  ['abortRecording', () => CaptureApi.abortRecording('s'), 'abort_recording', { sessionId: 's' }],
  ['startSystemAudioCapture', () => CaptureApi.startSystemAudioCapture('c'), 'start_system_audio_capture', { captureId: 'c' }],
  ['stopSystemAudioCapture()', () => CaptureApi.stopSystemAudioCapture(), 'stop_system_audio_capture', { captureId: null }],
  ['stopSystemAudioCapture(id)', () => CaptureApi.stopSystemAudioCapture('c'), 'stop_system_audio_capture', { captureId: 'c' }],
  ['CloudApi.transcribeFile', () => CloudApi.transcribeFile('/r.wav', 'es', 'nova-3'), 'transcribe_audio_cloud', { filePath: '/r.wav', language: 'es', model: 'nova-3' }],
  ['CloudApi.getDeviceToken', () => CloudApi.getDeviceToken(), 'cloud_device_token', {}],
  ['CloudApi.getCredits', () => CloudApi.getCredits(), 'cloud_credits', {}],
  ['CloudApi.getCreditPacks', () => CloudApi.getCreditPacks(), 'cloud_credit_packs', {}],
  ['CloudApi.preflightStream', () => CloudApi.preflightStream({ language: 'en' }), 'cloud_stream_preflight', { query: { language: 'en' } }],
  ['CloudApi.openCheckout', () => CloudApi.openCheckout('https://pay.example/x'), 'open_url', { url: 'https://pay.example/x' }],
  ['LocalSttApi.status', () => LocalSttApi.status(), 'local_stt_status', {}],
  ['LocalSttApi.download', () => LocalSttApi.download('base'), 'local_stt_download', { model: 'base' }],
  ['LocalSttApi.remove', () => LocalSttApi.remove('large-v3-turbo-q5_0'), 'local_stt_delete', { model: 'large-v3-turbo-q5_0' }],
  ['LocalSttApi.transcribeFile', () => LocalSttApi.transcribeFile('/r.wav', 'en'), 'transcribe_audio_local', { filePath: '/r.wav', language: 'en' }],

  // Copilot and AI
  ['aiCoachTestConnection', () => CopilotApi.aiCoachTestConnection(provider), 'ai_coach_test_connection', { providerCfg: provider }],
  [
    'aiCoachDecide',
    () => CopilotApi.aiCoachDecide({ runId: 'r', transcript: 't', recentSuggestions: [] }),
    'ai_coach_decide',
    { input: { runId: 'r', transcript: 't', recentSuggestions: [] } },
  ],
  ['aiCoachCancelDecision', () => CopilotApi.aiCoachCancelDecision('r'), 'ai_coach_cancel_decision', { runId: 'r' }],
  [
    'aiCoachSuggest()',
    () => CopilotApi.aiCoachSuggest('r', provider, 'doc', 'tr'),
    'ai_coach_suggest',
    { runId: 'r', providerCfg: provider, systemDoc: 'doc', transcript: 'tr', projectId: null, responseMode: 'bullets' },
  ],
  [
    'aiCoachSuggest(all)',
    () => CopilotApi.aiCoachSuggest('r', provider, '', 'tr', 'p', 'elaborated', 20000),
    'ai_coach_suggest',
    { runId: 'r', providerCfg: provider, systemDoc: '', transcript: 'tr', projectId: 'p', responseMode: 'elaborated', timeoutMs: 20000 },
  ],
  [
    'aiCoachElaborate',
    () =>
      CopilotApi.aiCoachElaborate({
        runId: 'r',
        investigate: true,
        providerCfg: provider,
        systemDoc: 'd',
        transcript: '',
        timeoutMs: 30000,
      }),
    'ai_coach_elaborate',
    {
      input: {
        runId: 'r',
        investigate: true,
        providerCfg: provider,
        systemDoc: 'd',
        transcript: '',
        projectId: null,
        userFocus: null,
        timeoutMs: 30000,
      },
    },
  ],
  ['aiCoachCancel', () => CopilotApi.aiCoachCancel('r'), 'ai_coach_cancel', { runId: 'r' }],
  ['suggestTitleFromTranscript()', () => CopilotApi.suggestTitleFromTranscript('tr'), 'suggest_title_from_transcript', { transcript: 'tr' }],
  [
    'suggestTitleFromTranscript(options)',
    () => CopilotApi.suggestTitleFromTranscript('tr', { model: 'm', cloud: false }),
    'suggest_title_from_transcript',
    { transcript: 'tr', model: 'm', cloud: false },
  ],
  ['suggestRecordingFolder', () => CopilotApi.suggestRecordingFolder(provider, 'r1'), 'suggest_recording_folder', { providerCfg: provider, recordingId: 'r1' }],
  ['assistantOrganize', () => CopilotApi.assistantOrganize(provider, 'tidy'), 'assistant_organize', { providerCfg: provider, request: 'tidy' }],

  // Knowledge base
  ['ragListProjects', () => KnowledgeApi.ragListProjects(), 'rag_list_projects', {}],
  ['ragCreateProject', () => KnowledgeApi.ragCreateProject({ name: 'P' }), 'rag_create_project', { input: { name: 'P' } }],
  ['ragCreateDemoProject', () => KnowledgeApi.ragCreateDemoProject('es'), 'rag_create_demo_project', { locale: 'es' }],
  ['ragUpdateProject', () => KnowledgeApi.ragUpdateProject({ id: 'p' }), 'rag_update_project', { input: { id: 'p' } }],
  ['ragDeleteProject', () => KnowledgeApi.ragDeleteProject('p'), 'rag_delete_project', { id: 'p' }],
  ['ragListDocuments', () => KnowledgeApi.ragListDocuments('p'), 'rag_list_documents', { projectId: 'p' }],
  ['ragImportDocuments', () => KnowledgeApi.ragImportDocuments('p', ['/a']), 'rag_import_documents', { projectId: 'p', sourcePaths: ['/a'] }],
  ['ragImportDirectory', () => KnowledgeApi.ragImportDirectory('p', '/d'), 'rag_import_directory', { projectId: 'p', directoryPath: '/d' }],
  ['ragReindexDocument', () => KnowledgeApi.ragReindexDocument('d'), 'rag_reindex_document', { documentId: 'd' }],
  ['ragRefreshImported', () => KnowledgeApi.ragRefreshImported('p'), 'rag_refresh_imported', { projectId: 'p' }],
  ['ragTestQuery', () => KnowledgeApi.ragTestQuery('p', 'q'), 'rag_test_query', { projectId: 'p', query: 'q' }],
  ['ragListFolders', () => KnowledgeApi.ragListFolders('p'), 'rag_list_folders', { projectId: 'p' }],
  ['ragLinkFolder', () => KnowledgeApi.ragLinkFolder('p', '/d'), 'rag_link_folder', { projectId: 'p', directoryPath: '/d' }],
  ['ragSyncFolder', () => KnowledgeApi.ragSyncFolder('l'), 'rag_sync_folder', { id: 'l' }],
  ['ragUnlinkFolder', () => KnowledgeApi.ragUnlinkFolder('l'), 'rag_unlink_folder', { id: 'l' }],
  ['ragImportDocument', () => KnowledgeApi.ragImportDocument('p', '/a'), 'rag_import_document', { projectId: 'p', sourcePath: '/a' }],
  ['ragSearch', () => KnowledgeApi.ragSearch('p', 'q', 5), 'rag_search', { projectId: 'p', query: 'q', limit: 5 }],
  ['ragStatus()', () => KnowledgeApi.ragStatus(), 'rag_status', { projectId: null }],
  ['ragStatus(id)', () => KnowledgeApi.ragStatus('p'), 'rag_status', { projectId: 'p' }],

  // Local model engine
  ['engineStatus', () => EngineApi.engineStatus(), 'engine_status', {}],
  ['engineStart', () => EngineApi.engineStart(), 'engine_start', {}],
  ['engineStop', () => EngineApi.engineStop(), 'engine_stop', {}],
  ['engineInstalledModels', () => EngineApi.engineInstalledModels(), 'engine_installed_models', {}],
  ['engineInstall', () => EngineApi.engineInstall(), 'engine_install', {}],
  ['enginePullModel', () => EngineApi.enginePullModel('m'), 'engine_pull_model', { model: 'm' }],
  ['engineDeleteModel', () => EngineApi.engineDeleteModel('m'), 'engine_delete_model', { model: 'm' }],
  ['engineWarmup', () => EngineApi.engineWarmup('m'), 'engine_warmup', { model: 'm' }],
  ['engineSetModel', () => EngineApi.engineSetModel('m'), 'engine_set_model', { model: 'm' }],
  ['engineBenchmark', () => EngineApi.engineBenchmark('m'), 'engine_benchmark', { model: 'm' }],
  ['engineRuntimeInfo', () => EngineApi.engineRuntimeInfo(), 'engine_runtime_info', {}],
  ['engineSystemInfo', () => EngineApi.engineSystemInfo(), 'engine_system_info', {}],
  ['engineLibraryBase', () => EngineApi.engineLibraryBase(), 'engine_library_base', {}],
  ['engineCatalogWithFit()', () => EngineApi.engineCatalogWithFit(), 'engine_catalog_with_fit', { vramOverrideMb: null }],
  ['engineRegistry()', () => EngineApi.engineRegistry(), 'engine_registry', { vramOverrideMb: null, forceRefresh: false }],
  ['engineRegistry(all)', () => EngineApi.engineRegistry(8192, true), 'engine_registry', { vramOverrideMb: 8192, forceRefresh: true }],

  // Updates
  ['UpdatesApi.getStatus', () => UpdatesApi.getStatus(), 'updates_get_status', {}],
  ['UpdatesApi.check', () => UpdatesApi.check(), 'updates_check', {}],
  ['UpdatesApi.install', () => UpdatesApi.install(), 'updates_install', {}],
  ['UpdatesApi.setCaptureBusy', () => UpdatesApi.setCaptureBusy(true), 'updates_set_capture_busy', { busy: true }],
];

describe('command wrappers', () => {
  let page: ReturnType<typeof installPageBridge>;
  beforeEach(() => {
    page = installPageBridge();
  });
  afterEach(() => page.restore());

  it.each(cases)('%s sends exactly its arguments', async (_label, invoke, cmd, args) => {
    await invoke();
    // Compared after a JSON round trip: what the back end receives, no more, no less.
    expect(page.socket().lastJson()).toStrictEqual({ id: expect.any(Number), cmd, args });
  });

  it('sends the samples of a caption window as a raw body with the language header', async () => {
    page.socket().respond = null;
    const samples = new Int16Array([0, 256, -1]);
    const answer = LocalSttApi.transcribeWindow(samples, 'es');
    const frame = page.socket().sent[0] as Uint8Array;
    const headerLength = new DataView(frame.buffer).getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + headerLength)));
    expect(header).toStrictEqual({ id: 1, cmd: 'local_stt_transcribe_pcm', headers: { 'x-language': 'es' } });
    expect(Array.from(frame.subarray(4 + headerLength))).toEqual([0, 0, 0, 1, 0xff, 0xff]);
    page.socket().receive({ id: 1, ok: [] });
    await expect(answer).resolves.toEqual([]);
  });

  it.each([
    ['a buffer', new Int16Array([1, -1]).buffer, [1, 0, 255, 255]],
    ['a view of part of a buffer', new Uint8Array([9, 8, 7, 6]).subarray(1, 3), [8, 7]],
    ['samples', new Int16Array([256, -2]), [0, 1, 254, 255]],
    ['an empty block', new Uint8Array(0), []],
  ] as Array<[string, ArrayBuffer | ArrayBufferView, number[]]>)(
    'sends a recording block of %s as a raw body with the session header',
    async (_label, block, bytes) => {
      page.socket().respond = null;
      const written = CaptureApi.writeAudioChunk('session-1', block);
      const frame = page.socket().sent[0] as Uint8Array;
      const headerLength = new DataView(frame.buffer, frame.byteOffset).getUint32(0, true);
      const header = JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + headerLength)));
      expect(header).toStrictEqual({ id: 1, cmd: 'write_audio_chunk', headers: { 'x-session-id': 'session-1' } });
      expect(Array.from(frame.subarray(4 + headerLength))).toEqual(bytes);
      page.socket().receive({ id: 1, ok: null });
      await expect(written).resolves.toBeUndefined();
    },
  );

  it('rejects a recording block with the back end\'s error', async () => {
    page.socket().respond = null;
    const written = CaptureApi.writeAudioChunk('gone', new Uint8Array([1, 2]));
    page.socket().receive({ id: 1, err: 'Unknown session' });
    await expect(written).rejects.toBe('Unknown session');
  });

  it('passes the unit result of a command as undefined and other results as they come', async () => {
    page.socket().respond = ({ cmd }) => ({ ok: cmd === 'recordings_move' ? 2 : null });
    await expect(FoldersApi.folderDelete('f')).resolves.toBeUndefined();
    await expect(FoldersApi.recordingsMove(['a', 'b'], 'f')).resolves.toBe(2);
  });

  it.each([
    ['subscribeCoach', 'coach:delta', CopilotApi.subscribeCoach],
    ['subscribeCoachLog', 'coach:log', CopilotApi.subscribeCoachLog],
    ['subscribeCoachProgress', 'coach:progress', CopilotApi.subscribeCoachProgress],
    ['subscribeRagFolders', 'rag:folders-changed', KnowledgeApi.subscribeRagFolders],
    ['onSystemAudioInfo', 'system-audio-info', CaptureApi.onSystemAudioInfo],
    ['onSystemAudioChunk', 'system-audio-chunk', CaptureApi.onSystemAudioChunk],
    ['onSystemAudioError', 'system-audio-error', CaptureApi.onSystemAudioError],
    ['LocalSttApi.onProgress', 'local-stt:progress', LocalSttApi.onProgress],
    ['UpdatesApi.subscribeProgress', 'updates:progress', UpdatesApi.subscribeProgress],
  ] as Array<[string, string, (cb: (p: unknown) => void) => Promise<() => void>]>)(
    '%s listens to %s',
    async (_label, event, subscribe) => {
      const seen: unknown[] = [];
      const unsubscribe = await subscribe((payload) => seen.push(payload));
      page.socket().receive({ event, payload: { n: 1 } });
      page.socket().receive({ event: `${event}-other`, payload: { n: 2 } });
      unsubscribe();
      page.socket().receive({ event, payload: { n: 3 } });
      expect(seen).toEqual([{ n: 1 }]);
    },
  );
});
