// The choices the rest of the page derives from the settings document. All of
// them are pure: the document comes from a file the user may have edited, so
// every reader checks the type of what it finds and falls back to its own
// default rather than trusting the shape.

import type { JsonValue } from '../bridge';
import type { JsonObject, ProviderConfig, SettingsDocument, TranscriptionProvider } from '../api';
import { t, type TranslationKey } from '../i18n';
import {
  DEFAULT_ACTION_THRESHOLD,
  defaultCoachSection,
  sectionDefaults,
  transcriptionDocumentDefaults,
} from './defaults';
import { providerRow, type ProviderId } from './providers';

export type { SettingsDocument };

export function asObject(value: JsonValue | undefined): JsonObject | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
}

/** A text with something in it (after trimming), else undefined. */
function filled(value: JsonValue | undefined): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

/** The sections of `loaded` replace those of `current`; sections it lacks keep their value. */
export function mergeOneLevel(current: JsonObject, loaded: JsonValue | undefined): JsonObject {
  const sections = asObject(loaded);
  return sections ? { ...current, ...sections } : current;
}

/**
 * The whole new document after changing some keys of one section. The
 * `naming`, `folders` and `meetingSummary` sections are completed from their
 * defaults first, so that a missing section comes out whole.
 */
export function withSectionChange(document: SettingsDocument, section: string, changes: JsonObject): SettingsDocument {
  const stored = asObject(document[section]) ?? {};
  const base =
    section === 'naming' || section === 'folders' || section === 'meetingSummary' ? sectionDefaults(section) : {};
  return { ...document, [section]: { ...base, ...stored, ...changes } };
}

/** The document after the user chose an interface language: the theme entry is kept, "auto" when missing. */
export function withLocaleChoice(document: SettingsDocument, locale: 'en' | 'es'): SettingsDocument {
  const appearance = asObject(document.appearance) ?? {};
  return { ...document, appearance: { ...appearance, locale, theme: appearance.theme ?? 'auto' } };
}

export function saveRecordingEnabled(document: SettingsDocument): boolean {
  return asObject(document.recording)?.saveRecording !== false;
}

export function webhookConfigured(document: SettingsDocument): boolean {
  const recording = asObject(document.recording);
  return recording?.webhookEnabled === true && filled(recording.webhookUrl) !== undefined;
}

// Transcription ---------------------------------------------------------------

export interface EffectiveTranscription {
  enabled: boolean;
  language: string;
  modelType: string;
  selectedModel: string;
  autoTranscribe: boolean;
  webhookEnabled: boolean;
  webhookUrl: string;
  provider: TranscriptionProvider;
  /** The user's Deepgram key as the settings hold it (untrimmed), when they hold one. */
  apiKey?: string;
  /** The Deepgram key the live client uses. */
  deepgramKey: string;
}

/** The transcription languages offered, with their own names; "multi" is worded by the page. */
export const TRANSCRIPTION_LANGUAGES: ReadonlyArray<[string, string | null]> = [
  ['es', 'Español'],
  ['ca', 'Català'],
  ['en', 'English'],
  ['fr', 'Français'],
  ['pt', 'Português'],
  ['de', 'Deutsch'],
  ['it', 'Italiano'],
  ['multi', null],
];

/**
 * The transcription settings in effect: the transcription document's defaults,
 * then that document (when it has any key), then the settings document's
 * `transcription` section, with the service resolved.
 */
export function effectiveTranscription(
  document: SettingsDocument,
  transcriptionDocument: JsonValue | undefined,
  storedDeepgramKey: string | null | undefined,
): EffectiveTranscription {
  let merged: JsonObject = transcriptionDocumentDefaults();
  const stored = asObject(transcriptionDocument);
  if (stored && Object.keys(stored).length > 0) merged = { ...merged, ...stored };
  merged = { ...merged, ...(asObject(document.transcription) ?? {}) };

  const text = (value: JsonValue | undefined, fallback: string) =>
    typeof value === 'string' && value !== '' ? value : fallback;
  const flag = (value: JsonValue | undefined, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
  const provider: TranscriptionProvider =
    merged.provider === 'local' || merged.provider === 'own' ? merged.provider : 'cloud';
  const apiKey = typeof merged.apiKey === 'string' ? merged.apiKey : undefined;

  const result: EffectiveTranscription = {
    enabled: flag(merged.enabled, true),
    language: text(merged.language, 'en'),
    modelType: text(merged.modelType, 'deepgram'),
    selectedModel: text(merged.selectedModel, 'nova-3'),
    autoTranscribe: flag(merged.autoTranscribe, true),
    webhookEnabled: flag(merged.webhookEnabled, false),
    webhookUrl: typeof merged.webhookUrl === 'string' ? merged.webhookUrl : '',
    provider,
    deepgramKey: (apiKey ?? storedDeepgramKey ?? '').trim(),
  };
  if (apiKey !== undefined) result.apiKey = apiKey;
  return result;
}

// Copilot ---------------------------------------------------------------------

/** The copilot section as stored (not completed key by key), or the default section when there is none. */
export function coachSection(document: SettingsDocument): JsonObject {
  return asObject(document.aiCoach) ?? defaultCoachSection();
}

/** The document with some keys of the copilot section changed. */
export function withCoachChange(document: SettingsDocument, changes: JsonObject): SettingsDocument {
  return { ...document, aiCoach: { ...coachSection(document), ...changes } };
}

/**
 * The AI service the copilot uses. A choice the user never made explicitly
 * (the untouched default) goes to Sonvale Cloud; so does a provider id the
 * page does not offer, which no configuration could be built for.
 */
export function effectiveCoachProvider(section: JsonObject): ProviderId {
  const chosen = typeof section.provider === 'string' ? section.provider : 'ollama';
  if (chosen === 'sonvale-cloud') return 'sonvale-cloud';
  const row = providerRow(chosen);
  if (!row) return 'sonvale-cloud';
  let explicit: boolean;
  if (typeof section.providerExplicit === 'boolean') {
    explicit = section.providerExplicit;
  } else {
    const entry = asObject(asObject(section.providers)?.[chosen]);
    explicit = chosen !== 'ollama' || (entry !== null && Object.keys(entry).length > 0);
  }
  return explicit ? row.id : 'sonvale-cloud';
}

export type EffectiveCoach = JsonObject & { provider: ProviderId };

export function effectiveCoach(document: SettingsDocument): EffectiveCoach {
  const section = coachSection(document);
  return { ...section, provider: effectiveCoachProvider(section) };
}

export type Decider = 'orv' | 'sonvale-cloud';

export function effectiveDecider(section: JsonObject): Decider {
  if (section.decider === 'sonvale-cloud' || section.decider === 'orv') return section.decider;
  return filled(asObject(section.orv)?.apiKey) !== undefined ? 'orv' : 'sonvale-cloud';
}

export function effectiveActionThreshold(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0.4 && value <= 0.95
    ? value
    : DEFAULT_ACTION_THRESHOLD;
}

// Provider configuration ------------------------------------------------------

/** Where the configuration gets what it cannot read from the document. */
export interface ProviderConfigSources {
  engineStatus(): Promise<unknown>;
  /** Starts the built-in engine; resolves with its port. */
  engineStart(): Promise<number>;
  /** The account's bearer token for Sonvale Cloud. */
  deviceToken(): Promise<string>;
}

const DEFAULT_ENGINE_PORT = 11434;

/** The built-in engine's port, starting it when it is installed but stopped. */
async function enginePort(sources: ProviderConfigSources, notInstalled: TranslationKey): Promise<number> {
  const status = await sources.engineStatus();
  const record = typeof status === 'object' && status !== null ? (status as Record<string, unknown>) : {};
  if (record.state === 'running') {
    return typeof record.port === 'number' ? record.port : DEFAULT_ENGINE_PORT;
  }
  if (record.state === 'installed') {
    const port = await sources.engineStart();
    return typeof port === 'number' ? port : DEFAULT_ENGINE_PORT;
  }
  throw new Error(t(notInstalled));
}

/**
 * The `ProviderConfig` for one AI command, from an effective copilot section
 * (its `provider` already resolved). Values left empty are left out; the
 * built-in engine travels as "ollama" on the loopback address; Sonvale Cloud
 * gets the device token at the moment of the call.
 */
export async function buildProviderConfig(
  section: JsonObject,
  sources: ProviderConfigSources,
  notInstalled: TranslationKey = 'ch.err.engineNotInstalled',
): Promise<ProviderConfig> {
  const row = providerRow(section.provider);
  if (!row) throw new Error(`Unknown AI service: ${String(section.provider)}`);
  const entry = asObject(asObject(section.providers)?.[row.id]) ?? {};
  const model = filled(entry.model) ?? row.defaultModel;

  if (row.id === 'local') {
    const port = await enginePort(sources, notInstalled);
    const config: ProviderConfig = { kind: 'ollama', url: `http://127.0.0.1:${port}` };
    if (model !== undefined) config.model = model;
    return config;
  }

  const config: ProviderConfig = { kind: row.id };
  if (row.id === 'sonvale-cloud') {
    config.apiKey = await sources.deviceToken();
  } else {
    const url = filled(entry.url) ?? row.defaultUrl;
    const apiKey = filled(entry.apiKey);
    if (url !== undefined) config.url = url;
    if (apiKey !== undefined) config.apiKey = apiKey;
  }
  if (model !== undefined) config.model = model;
  return config;
}

// Cloud AI errors -------------------------------------------------------------

export const CLOUD_AI_ERROR_CODES = [
  'unauthorized',
  'no_credits',
  'busy',
  'unavailable',
  'too_large',
  'paused',
  'failed',
] as const;

export type CloudAiErrorCode = (typeof CLOUD_AI_ERROR_CODES)[number];

const CLOUD_AI_MESSAGES: Readonly<Record<CloudAiErrorCode, TranslationKey>> = {
  unauthorized: 'cloud.error.unauthorized',
  no_credits: 'cloud.ai.noCredits',
  busy: 'cloud.ai.busy',
  unavailable: 'cloud.ai.unavailable',
  too_large: 'cloud.ai.tooLarge',
  paused: 'cloud.paused',
  failed: 'cloud.ai.failed',
};

export function cloudAiErrorCode(error: unknown): CloudAiErrorCode | null {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const match = /cloud_ai_error:([a-z_]+)/.exec(text);
  const code = match?.[1];
  return code !== undefined && (CLOUD_AI_ERROR_CODES as readonly string[]).includes(code)
    ? (code as CloudAiErrorCode)
    : null;
}

export function describeCloudAiError(error: unknown): { message: string; code: CloudAiErrorCode } | null {
  const code = cloudAiErrorCode(error);
  return code ? { message: t(CLOUD_AI_MESSAGES[code]), code } : null;
}
