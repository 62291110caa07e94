// The live view's texts: its clock, what the copy buttons copy and the active
// wiki's sync line.

import type { Utterance } from '../../../lib/api/recordings';
import { folderHealth, folderStatusKey, type FolderHealth, type LinkedFolder } from '../../../lib/knowledge/folderWatch';
import type { TranscriptionLogEntry } from '../../../lib/captions/transcriptionLog';
import { t, type Locale } from '../../../lib/i18n';

const two = (value: number) => String(value).padStart(2, '0');

/** mm:ss, with hh: in front from one hour on; seconds floored, never below 0. */
export function formatSessionTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(whole / 3600);
  const clock = `${two(Math.floor((whole % 3600) / 60))}:${two(whole % 60)}`;
  return h > 0 ? `${two(h)}:${clock}` : clock;
}

/** One line per utterance, "[mm:ss] SP n: text" (no label when the speaker is unknown); else the final text. */
export function transcriptCopyText(utterances: readonly Utterance[], finalTranscript: string): string {
  if (utterances.length === 0) return finalTranscript.trim();
  return utterances
    .map((u) => {
      const speaker = typeof u.speaker === 'number' ? ` ${t('transcript.speaker', { n: u.speaker })}:` : '';
      return `[${formatSessionTime(u.start)}]${speaker} ${u.text}`;
    })
    .join('\n')
    .trim();
}

function localDateTime(iso: string, language: Locale): string {
  return new Date(iso).toLocaleString(language === 'es' ? 'es-ES' : 'en-US');
}

export function logCopyText(entries: readonly TranscriptionLogEntry[], language: Locale): string {
  return entries
    .map((entry) => {
      const lines = [
        `[${localDateTime(entry.createdAt, language)}] ${entry.level.toUpperCase()} ${entry.phase}`,
        t('recv.log.model', { value: entry.model }),
        t('recv.log.language', { value: entry.language }),
        t('recv.log.message', { value: entry.message }),
      ];
      if (entry.details) lines.push(`${t('recv.log.details')}\n${entry.details}`);
      return lines.join('\n');
    })
    .join('\n\n---\n\n');
}

export function logTime(entry: TranscriptionLogEntry, language: Locale): string {
  return new Date(entry.createdAt).toLocaleTimeString(language === 'es' ? 'es-ES' : 'en-US');
}

export interface BaseStatus {
  health: FolderHealth;
  text: string;
}

/** The active wiki's sync line of the live view's header. */
export function baseStatus(input: {
  enabled: boolean;
  folders: readonly LinkedFolder[];
  error: string | null;
  documentCount: number;
}): BaseStatus {
  if (!input.enabled) return { health: 'attention', text: t('recv.syncOff') };
  if (input.error) return { health: 'attention', text: t('recv.syncCheckFailed', { error: input.error }) };
  const { folders } = input;
  const healths = folders.map(folderHealth);
  const health: FolderHealth = healths.includes('attention')
    ? 'attention'
    : healths.includes('syncing')
      ? 'syncing'
      : folders.length > 0 && healths.every((h) => h === 'healthy')
        ? 'healthy'
        : 'unknown';
  let text: string;
  if (folders.length === 0) text = t(input.documentCount > 0 ? 'rag.picker.noFoldersImported' : 'rag.picker.noFolders');
  else if (folders.some((f) => f.status === 'unavailable')) text = t('rag.folder.unavailable');
  else if (folders.some((f) => f.status === 'indexing')) text = t('rag.picker.syncing');
  else text = folders.map((f) => t(folderStatusKey(f))).join(' · ');
  return { health, text };
}
