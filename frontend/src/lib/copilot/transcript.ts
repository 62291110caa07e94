// What the copilot reads of the live captions, and the part of it that is sent.
//
// The captions store feeds these signals; the loop only peeks at them when it
// builds a window, so a caption that arrives never wakes the loop by itself.

import { signal, type ReadonlySignal } from '@preact/signals';
import type { Utterance } from './types';

export interface TranscriptSource {
  /** Every final piece of the current recording, joined by one space. */
  readonly finalTranscript: ReadonlySignal<string>;
  /** The current recording's utterances in arrival order. */
  readonly utterances: ReadonlySignal<readonly Utterance[]>;
}

/** A source that the page fills; the captions store is connected to it by the main window. */
export function createTranscriptSource(): TranscriptSource & {
  finalTranscript: ReturnType<typeof signal<string>>;
  utterances: ReturnType<typeof signal<readonly Utterance[]>>;
} {
  return { finalTranscript: signal(''), utterances: signal<readonly Utterance[]>([]) };
}

/** Longest window ever sent, in UTF-16 code units. */
export const MAX_WINDOW_CHARS = 18_000;
/** Characters that stand for one second of speech when only final text is known. */
export const CHARS_PER_SECOND = 140;
/** A window shorter than this once trimmed is never sent. */
export const MIN_WINDOW_CHARS = 12;

/**
 * The recent part of the conversation: the utterances that ended within the
 * last `windowSec` seconds of the newest one, or, without utterances, the tail
 * of the final text.
 */
export function transcriptWindow(
  utterances: readonly Utterance[],
  finalTranscript: string,
  windowSec: number,
): string {
  const last = utterances[utterances.length - 1];
  if (last) {
    const from = last.end - windowSec;
    const text = utterances
      .filter((utterance) => utterance.end >= from)
      .map((utterance) => utterance.text)
      .join(' ');
    return text.slice(-MAX_WINDOW_CHARS);
  }
  const length = Math.min(Math.max(0, windowSec) * CHARS_PER_SECOND, MAX_WINDOW_CHARS);
  return length <= 0 ? '' : finalTranscript.slice(-length);
}

export function isSendable(window: string): boolean {
  return window.trim().length >= MIN_WINDOW_CHARS;
}
