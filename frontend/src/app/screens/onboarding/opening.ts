// When the first-run setup opens by itself, and what finishing it writes.

import type { JsonObject } from '../../../lib/api';
import { asObject, type SettingsDocument } from '../../../lib/settings';

export interface OpeningInputs {
  /** The settings read has finished (successfully or not). */
  settingsLoaded: boolean;
  settingsFailed: boolean;
  /** The request for the recording list has finished (successfully or not). */
  libraryLoaded: boolean;
  recordingCount: number;
  document: SettingsDocument;
}

/**
 * "wait" until both reads are over; then "none" when setup ran before or the
 * settings could not be read (nothing may be written over an unread file),
 * "complete" for an existing library (setup is marked done without showing
 * it), else "open".
 */
export function openingDecision(inputs: OpeningInputs): 'wait' | 'none' | 'complete' | 'open' {
  if (!inputs.settingsLoaded || !inputs.libraryLoaded) return 'wait';
  if (inputs.settingsFailed) return 'none';
  const completedAt = asObject(inputs.document.onboarding)?.completedAt;
  if (typeof completedAt === 'string' && completedAt !== '') return 'none';
  return inputs.recordingCount > 0 ? 'complete' : 'open';
}

export function onboardingRecord(skipped: boolean, now: Date = new Date()): JsonObject {
  return { completedAt: now.toISOString(), skipped };
}

/** White-space-separated words of the utterances' texts, or of the transcript when there are none. */
export function countWords(utterances: ReadonlyArray<{ text: string }>, transcript: string): number {
  const text = utterances.length > 0 ? utterances.map((u) => u.text).join(' ') : transcript;
  return text.split(/\s+/).filter((word) => word !== '').length;
}
