// Turning what a failed call rejected with into words for the user.

import { describeCloudFailure, type CloudErrorKind } from '../api/cloud';
import { t } from '../i18n';

/** An error object's message, a plain text, or the value written as JSON. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export interface TranscriptionFailure {
  message: string;
  cloudKind?: CloudErrorKind;
  /** What a cloud transcription had produced before it stopped. */
  partialText?: string;
}

/** The account of a failed file transcription, or null when the raw error text is all there is. */
export function readTranscriptionError(error: unknown): TranscriptionFailure | null {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  if (text.includes('local-stt:no-model')) return { message: t('local.error.noModel') };
  if (text.includes('local-stt:wav-only')) return { message: t('local.error.wavOnly') };
  const cloud = describeCloudFailure(error);
  if (!cloud) return null;
  const failure: TranscriptionFailure = { message: cloud.message, cloudKind: cloud.cloud.kind };
  if (cloud.partialText !== undefined) failure.partialText = cloud.partialText;
  return failure;
}
