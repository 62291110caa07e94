// The maker's cloud service. Every rejection of these calls is narrowed to a
// `CloudError`, so screens only ever match on a closed set of kinds.

import { callCommand } from '../bridge';
import { t } from '../i18n';
import { openWithSystem } from '../shell';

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

/** What the settings show of the device token: never the token itself. */
export interface DeviceTokenState {
  /** The credential store holds a token. */
  stored: boolean;
  /** SONVALE_DEVICE_TOKEN is set, and the cloud uses it instead. */
  fromEnvironment: boolean;
}

/** Where the live-caption sockets open and where the account page is. */
export interface ServiceEndpoints {
  cloudStream: string;
  deepgramStream: string;
  accountPage: string;
}

export const CLOUD_ERROR_KINDS: readonly CloudErrorKind[] = [
  'Unauthorized',
  'NoCredits',
  'TooManyStreams',
  'Network',
  'Server',
  'Failed',
  'Paused',
  'Local',
];

function isCloudErrorKind(value: unknown): value is CloudErrorKind {
  return typeof value === 'string' && (CLOUD_ERROR_KINDS as readonly string[]).includes(value);
}

/** Whether `value` is an object carrying one of the known kinds. */
export function hasCloudErrorKind(value: unknown): value is { kind: CloudErrorKind; detail?: unknown } {
  return typeof value === 'object' && value !== null && isCloudErrorKind((value as { kind?: unknown }).kind);
}

/** Anything that is not a known cloud error (a plain text, an unknown kind, a lost connection) counts as "Server". */
export function normalizeCloudError(value: unknown): CloudError {
  if (!hasCloudErrorKind(value)) return { kind: 'Server' };
  const error: CloudError = { kind: value.kind };
  if (typeof value.detail === 'string') error.detail = value.detail;
  return error;
}

export function cloudErrorMessage(error: CloudError): string {
  switch (error.kind) {
    case 'Unauthorized':
      return t('cloud.error.unauthorized');
    case 'NoCredits':
      return t('cloud.error.noCredits');
    case 'TooManyStreams':
      return t('cloud.error.tooManyStreams');
    case 'Network':
      return t('cloud.error.network');
    case 'Failed':
      return t('cloud.error.failed');
    case 'Paused':
      return t('cloud.paused');
    case 'Local':
      return error.detail ?? t('cloud.error.local');
    default:
      return t('cloud.error.server');
  }
}

/** A cloud file transcription that stopped after some chunks had already been transcribed. */
export class PartialTranscriptError extends Error {
  readonly text: string;
  readonly reason: CloudError;

  constructor(text: string, reason: CloudError) {
    super(`Cloud transcription incomplete: ${reason.kind}`);
    this.name = 'PartialTranscriptError';
    this.text = text;
    this.reason = reason;
  }
}

export interface CloudFailureDescription {
  message: string;
  cloud: CloudError;
  partialText?: string;
}

/** The user-facing account of a failed cloud call, or null when the caller should word it itself. */
export function describeCloudFailure(error: unknown): CloudFailureDescription | null {
  if (error instanceof PartialTranscriptError) {
    return {
      message: t('cloud.error.partial', { error: cloudErrorMessage(error.reason) }),
      cloud: error.reason,
      partialText: error.text,
    };
  }
  if (hasCloudErrorKind(error)) {
    const cloud = normalizeCloudError(error);
    return { message: cloudErrorMessage(cloud), cloud };
  }
  return null;
}

async function cloudCall<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw normalizeCloudError(error);
  }
}

/** A text answer as it is; a partial result rejects with what arrived; otherwise the object's text. */
export function interpretFileTranscript(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'object' && value !== null) {
    const record = value as { text?: unknown; incomplete?: unknown };
    const text = typeof record.text === 'string' ? record.text : '';
    if (record.incomplete) throw new PartialTranscriptError(text, normalizeCloudError(record.incomplete));
    return text;
  }
  return '';
}

export const CloudApi = {
  async transcribeFile(filePath: string, language: string, model: string): Promise<string> {
    const value = await cloudCall(() =>
      callCommand<unknown>('transcribe_audio_cloud', { filePath, language, model }),
    );
    return interpretFileTranscript(value);
  },

  getDeviceToken(): Promise<string> {
    return cloudCall(() => callCommand<string>('cloud_device_token'));
  },

  /** Fails with the credential store's text (not a cloud error). */
  getDeviceTokenState(): Promise<DeviceTokenState> {
    return callCommand<DeviceTokenState>('cloud_device_token_state');
  },

  /** Stores the token; null or an empty text removes the stored one. */
  async setDeviceToken(token: string | null): Promise<void> {
    await callCommand<null>('cloud_set_device_token', { token });
  },

  getCredits(): Promise<Credits> {
    return cloudCall(() => callCommand<Credits>('cloud_credits'));
  },

  getCreditPacks(): Promise<CreditPack[]> {
    return cloudCall(() => callCommand<CreditPack[]>('cloud_credit_packs'));
  },

  async preflightStream(query: Record<string, string>): Promise<void> {
    await cloudCall(() => callCommand<null>('cloud_stream_preflight', { query }));
  },

  getServiceEndpoints(): Promise<ServiceEndpoints> {
    return callCommand<ServiceEndpoints>('service_endpoints');
  },

  openCheckout(url: string): Promise<void> {
    return cloudCall(() => openWithSystem(url));
  },
};
