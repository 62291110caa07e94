// What the meeting-summary flow decides before it calls the back end.

import type { MeetingSummary, Recording } from '../api/recordings';
import type { JsonObject } from '../api/common';
import { DEFAULT_SUMMARY_TEMPLATE } from '../settings/defaults';
import { asObject, type SettingsDocument } from '../settings/effective';

export type SummaryMode = 'prompt' | 'transcribing' | 'generating' | 'error' | 'display';

export interface SummaryDialogState {
  isOpen: boolean;
  recording: Recording | null;
  mode: SummaryMode;
  summary: MeetingSummary | null;
  error: string | null;
}

export const CLOSED_SUMMARY: SummaryDialogState = {
  isOpen: false,
  recording: null,
  mode: 'prompt',
  summary: null,
  error: null,
};

/** The summary when it has something in it. */
export function storedSummary(recording: Recording): MeetingSummary | null {
  const summary = recording.meetingSummary;
  return summary && summary.content.trim() !== '' ? summary : null;
}

/** "[SP n]: text" per utterance ("?" without a speaker), else the trimmed transcription. */
export function summaryTranscript(recording: Recording): string {
  const utterances = recording.utterances ?? [];
  if (utterances.length > 0) {
    return utterances.map((u) => `[SP ${u.speaker ?? '?'}]: ${u.text}`).join('\n');
  }
  return (recording.transcription ?? '').trim();
}

/** The copilot's time-out raised to at least 90 s, or null for the back end's own default. */
export function summaryTimeoutMs(coach: JsonObject): number | null {
  const value = coach.timeoutMs;
  return typeof value === 'number' && Number.isFinite(value) && value !== 0 ? Math.max(value, 90_000) : null;
}

export function summaryTemplate(document: SettingsDocument): string {
  const stored = asObject(document.meetingSummary)?.executivePromptTemplate;
  return typeof stored === 'string' && stored.trim() !== '' ? stored : DEFAULT_SUMMARY_TEMPLATE;
}
