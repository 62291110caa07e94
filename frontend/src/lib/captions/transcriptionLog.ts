// The main window's transcription log: what live and file transcription did,
// newest first, for the diagnostics panel. Details are shown as text; no
// credential ever goes into an entry.

import { signal, type ReadonlySignal } from '@preact/signals';

export type LogLevel = 'info' | 'success' | 'error';
export type LogSource = 'streaming' | 'offline';
export type LogPhase =
  | 'connecting'
  | 'config'
  | 'connected'
  | 'disconnected'
  | 'streaming'
  | 'final'
  | 'utterance'
  | 'request'
  | 'complete'
  | 'error';

export interface TranscriptionLogEntry {
  id: string;
  createdAt: string;
  level: LogLevel;
  source: LogSource;
  recordingId?: string;
  recordingTitle?: string;
  filePath?: string;
  model: string;
  language: string;
  phase: LogPhase;
  message: string;
  details?: string;
}

export const LOG_LIMIT = 80;

function entryId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export class TranscriptionLog {
  private readonly list = signal<readonly TranscriptionLogEntry[]>([]);
  readonly entries: ReadonlySignal<readonly TranscriptionLogEntry[]> = this.list;

  constructor(private readonly now: () => Date = () => new Date()) {}

  add(entry: Omit<TranscriptionLogEntry, 'id' | 'createdAt'>): TranscriptionLogEntry {
    const full: TranscriptionLogEntry = { id: entryId(), createdAt: this.now().toISOString(), ...entry };
    this.list.value = [full, ...this.list.value].slice(0, LOG_LIMIT);
    return full;
  }

  clear(): void {
    this.list.value = [];
  }
}

export const transcriptionLog = new TranscriptionLog();
