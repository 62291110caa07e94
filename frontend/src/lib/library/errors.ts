// Turning what a failed call rejected with into words for the user.

import { describeCloudFailure, type CloudErrorKind } from '../api/cloud';
import { t } from '../i18n';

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
