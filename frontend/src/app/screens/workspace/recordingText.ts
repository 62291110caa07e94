// What the recording view derives from a recording as text: times, the
// transcript, the executive prompt, the log's copy text, and which transcript
// line is being spoken.

import type { Recording, Utterance } from '../../../lib/api/recordings';
import { localeTag, t } from '../../../lib/i18n';
import { formatClockHms } from '../../../lib/clock';

export function hasSpeaker(utterance: Utterance): utterance is Utterance & { speaker: number } {
  return typeof utterance.speaker === 'number' && Number.isFinite(utterance.speaker);
}

/** The transcript as copied and as put into the executive prompt; "" when there is none. */
export function transcriptText(recording: Pick<Recording, 'utterances' | 'transcription'>): string {
  const utterances = recording.utterances ?? [];
  if (utterances.length === 0) return (recording.transcription ?? '').trim();
  return utterances
    .map((u) => {
      const speaker = hasSpeaker(u) ? ` ${t('transcript.speaker', { n: u.speaker })}:` : '';
      return `[${formatClockHms(u.start)}]${speaker} ${u.text}`;
    })
    .join('\n')
    .trim();
}

/** Whether `transcriptText` has anything, without building the text. */
export function hasTranscriptText(recording: Pick<Recording, 'utterances' | 'transcription'>): boolean {
  // With lines the text starts with the first line's time, so it is never blank.
  return (recording.utterances ?? []).length > 0 || (recording.transcription ?? '').trim() !== '';
}

/** Each placeholder replaced everywhere, in order, each pass over the previous result. */
export function executivePrompt(template: string, recording: Recording): string {
  const date = new Date(recording.date);
  const replacements: [string, string][] = [
    ['{title}', recording.title],
    ['{date}', Number.isNaN(date.getTime()) ? recording.date : date.toLocaleString(localeTag())],
    ['{duration}', formatClockHms(recording.duration)],
    ['{transcript}', transcriptText(recording)],
  ];
  return replacements.reduce((text, [placeholder, value]) => text.split(placeholder).join(value), template);
}

/** "17 March 2026, 09:05" style: two-digit day, long month, year, two-digit hour and minute. */
export function formatRecordingDate(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString(localeTag(), {
    day: '2-digit',
    month: 'long',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

/**
 * Finds the row being spoken: the first utterance with start <= t <= end + 0.2.
 * Built once per transcript; each lookup is a binary search when the lines
 * are in start order (a prefix maximum of the ends finds the first line that
 * has not ended yet), and a scan otherwise.
 */
export function activeRowFinder(utterances: readonly Utterance[]): (time: number) => number {
  const n = utterances.length;
  let sorted = true;
  const maxEnd = new Float64Array(n);
  let running = -Infinity;
  for (let i = 0; i < n; i += 1) {
    const u = utterances[i] as Utterance;
    if (i > 0 && u.start < (utterances[i - 1] as Utterance).start) sorted = false;
    running = Math.max(running, u.end);
    maxEnd[i] = running;
  }
  if (!sorted) {
    return (time) => utterances.findIndex((u) => u.start <= time && time <= u.end + 0.2);
  }
  return (time) => {
    // First i whose prefix maximum of ends reaches time - 0.2: that line itself ends late enough.
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if ((maxEnd[mid] as number) + 0.2 >= time) hi = mid;
      else lo = mid + 1;
    }
    if (lo === n) return -1;
    return (utterances[lo] as Utterance).start <= time ? lo : -1;
  };
}

/** A line of the transcription log (the main window keeps them newest first). */
export interface TranscriptionLogEntry {
  id: string;
  createdAt: string;
  level: 'info' | 'success' | 'error';
  source: 'streaming' | 'offline';
  recordingId?: string;
  recordingTitle?: string;
  filePath?: string;
  model?: string;
  language?: string;
  phase: string;
  message: string;
  details?: string;
}

/** This recording's entries, and the live ones that belong to no recording. */
export function logEntriesFor(
  log: readonly TranscriptionLogEntry[],
  recordingId: string,
): TranscriptionLogEntry[] {
  return log.filter((entry) =>
    entry.recordingId ? entry.recordingId === recordingId : entry.source === 'streaming',
  );
}

function localDateTime(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleString(localeTag());
}

/** The technical log as copied: entries newest first, separated by a "---" line. */
export function logCopyText(entries: readonly TranscriptionLogEntry[], recording: Recording): string {
  return entries
    .map((entry) => {
      const lines = [
        `[${localDateTime(entry.createdAt)}] ${entry.level.toUpperCase()} ${entry.source}/${entry.phase}`,
        t('pb.log.recording', { value: entry.recordingTitle || recording.title }),
        t('pb.log.file', { value: entry.filePath || recording.filePath }),
        t('recv.log.model', { value: entry.model ?? '' }),
        t('recv.log.language', { value: entry.language ?? '' }),
        t('recv.log.message', { value: entry.message }),
      ];
      if (entry.details) lines.push(`${t('recv.log.details')}\n${entry.details}`);
      return lines.join('\n');
    })
    .join('\n\n---\n\n');
}
