// Shapes of the back end's results and event payloads as the page reads them.
// Records whose fields no screen reads yet stay as plain JSON objects.

import type { JsonValue } from '../bridge';

export type JsonObject = { [key: string]: JsonValue };

// Settings and windows -------------------------------------------------------

export type SettingsDocument = JsonObject;

export interface RecordingMirror {
  isRecording: boolean;
  isPaused: boolean;
  duration: number;
}

export interface CoachSuggestionMirror {
  id: string;
  text: string;
  createdAt: number;
  status: string;
}

export interface AudioSource {
  id: string;
  name: string;
  kind: 'audioinput' | 'audiooutput';
}

// Recordings and folders -----------------------------------------------------

export interface Utterance {
  speaker?: number;
  start: number;
  end: number;
  text: string;
}

export interface MeetingSummary {
  content: string;
  createdAt: string;
  provider: string;
  model?: string;
}

export interface Recording {
  id: string;
  title: string;
  date: string;
  duration: number;
  filePath: string;
  transcription: string | null;
  utterances?: Utterance[];
  previewPeaks?: number[];
  size: number;
  meetingSummary?: MeetingSummary;
  folderId?: string;
}

export interface Folder {
  id: string;
  name: string;
  parentId: string | null;
  color: string | null;
  knowledgeProjectId: string | null;
  position: number;
  createdAt: string;
}

export interface WaveformPeaks {
  mins: number[];
  maxs: number[];
  duration: number;
  sample_rate: number;
  channels: number;
}

// Capture and transcription --------------------------------------------------

export interface SystemAudioStartResult {
  captureId: string;
  source: string;
  state: string;
  inputSampleRate: number;
  outputSampleRate: number;
  channels: number;
}

export interface SystemAudioChunk {
  captureId: string;
  sequence: number;
  /** Bytes of signed 16-bit little-endian mono samples at 48 kHz. */
  pcm: number[];
}

export interface CaptureError {
  captureId: string;
  phase: 'startup' | 'runtime';
  code: string;
  recoverable: boolean;
  message: string;
}

export type CloudErrorKind =
  | 'Unauthorized'
  | 'NoCredits'
  | 'TooManyStreams'
  | 'Network'
  | 'Server'
  | 'Failed'
  | 'Paused'
  | 'Local';

export interface CloudError {
  kind: CloudErrorKind;
  detail?: string;
}

export interface FileTranscript {
  text: string;
  incomplete: unknown;
}

export interface Credits {
  balance_mc: number;
  balance_credits: number;
  rates_mc_per_sec: { live: number; live_multi: number; file: number; file_multi: number };
  estimate: { live_seconds: number; file_seconds: number };
  cloud_paused: boolean;
  orv_mc_per_call: number;
}

export interface CreditPack {
  id: string;
  credits: number;
  price_eur: number;
  live_seconds: number;
  checkout_url: string;
}

export type TranscriptionProvider = 'cloud' | 'local' | 'own';

/** The effective transcription settings (provider already resolved). */
export interface TranscriptionSettings {
  provider: TranscriptionProvider;
  language?: string | null;
  selectedModel?: string | null;
  apiKey?: string | null;
}

export type LocalSttModelKey = 'base' | 'large-v3-turbo-q5_0';

export interface LocalSttModelStatus {
  key: string;
  sizeBytes: number;
  installed: boolean;
  recommended: boolean;
  downloading: boolean;
}

export interface LocalSttStatus {
  engineAvailable: boolean;
  tier: 'base' | 'turbo';
  models: LocalSttModelStatus[];
  activeModel: string | null;
}

export interface LocalSttProgress {
  model: string;
  downloaded: number;
  total: number;
}

export interface Segment {
  start: number;
  end: number;
  text: string;
}

// Copilot and AI -------------------------------------------------------------

export type ProviderKind =
  | 'ollama'
  | 'openai'
  | 'anthropic'
  | 'gemini'
  | 'mistral'
  | 'deepseek'
  | 'minimax'
  | 'openai-compat'
  | 'sonvale-cloud';

export interface ProviderConfig {
  kind: ProviderKind;
  url?: string;
  model?: string;
  apiKey?: string;
}

export type ResponseMode = 'bullets' | 'elaborated';

export interface ElaborateInput {
  runId?: string | null;
  investigate: boolean;
  providerCfg: ProviderConfig;
  systemDoc: string;
  transcript: string;
  projectId?: string | null;
  userFocus?: string | null;
  timeoutMs?: number;
}

export type CoachDelta =
  | { type: 'start'; runId: string; ts: number }
  | { type: 'delta'; runId: string; text: string }
  | { type: 'done'; runId: string; reason: 'complete' | 'superseded' | 'cancelled' | 'timeout' }
  | { type: 'error'; runId: string; message: string };

export interface CoachLog {
  ts: number;
  level: 'debug' | 'info' | 'warn' | 'error';
  runId: string | null;
  message: string;
}

export interface CoachProgress {
  runId: string;
  phase: 'searching' | 'reading' | 'generating';
  message: string;
  sources?: JsonObject[];
}

export interface TitleOptions {
  model?: string;
  cloud?: boolean;
}

// Engine and updates -----------------------------------------------------------

export interface EngineProgress {
  kind: string;
  label: string;
  downloaded: number;
  total: number;
}

export interface UpdateStatus {
  currentVersion: string;
  canInstall: boolean;
  [key: string]: JsonValue;
}

export interface UpdateCheckResult {
  available: boolean;
  version: string | null;
  notes: string | null;
  publishedAt: string | null;
}

export interface UpdateProgress {
  phase: 'downloading' | 'verifying' | 'installing';
  downloaded: number;
  total: number | null;
}

// Desktop shell ----------------------------------------------------------------

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}

export interface DecideInput {
  runId: string;
  transcript: string;
  recentSuggestions: string[];
  projectName?: string;
  model?: string;
  timeoutMs?: number;
  provider?: string;
}
