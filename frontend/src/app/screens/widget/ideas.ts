// The widget's reading of the mirrored state: the timer, the status label and
// Tavrel's suggestions cut into short bullets.

import type { CoachSuggestionMirror, RecordingMirror } from '../../../lib/api/mirror';
import type { TranslationKey } from '../../../lib/i18n';

export const MAX_CARDS = 2;
export const MAX_BULLETS = 3;
export const WIDGET_WIDTH = 300;
export const HEIGHT_PLAIN = 132;
export const HEIGHT_WITH_IDEAS = 380;

export const IDLE_MIRROR: RecordingMirror = { isRecording: false, isPaused: false, duration: 0 };

/** mm:ss from seconds, minutes not wrapped at 60 (3,725.9 s reads 62:05). */
export function widgetTimer(duration: number): string {
  const s = Number.isFinite(duration) && duration > 0 ? Math.floor(duration) : 0;
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

export function statusKey(state: RecordingMirror): TranslationKey {
  if (!state.isRecording) return 'widget.ready';
  return state.isPaused ? 'widget.paused' : 'widget.recording';
}

const MARKER_ANYWHERE = /[•*-]|\d+\./;
const LEADING_MARKER = /^\s*(?:[•*-]|\d+\.)\s+/;
const LONG_TEXT = 120;

/** One suggestion's bullets, at most three. */
export function ideaBullets(text: string): string[] {
  const trimmed = text.trim();
  if (trimmed === '') return [];
  const lines = trimmed
    .split(/\r?\n/)
    .map((line) => line.replace(LEADING_MARKER, '').trim())
    .filter((line) => line !== '');
  let bullets: string[];
  if (MARKER_ANYWHERE.test(trimmed) && lines.length > 0) bullets = lines;
  else if (trimmed.length < LONG_TEXT) bullets = [trimmed];
  else
    bullets = trimmed
      .split(/(?<=[.!?])\s+/)
      .map((piece) => piece.trim())
      .filter((piece) => piece !== '');
  return bullets.slice(0, MAX_BULLETS);
}

/** The suggestions shown: the first two received, those with text. */
export function ideaCards(suggestions: readonly CoachSuggestionMirror[]): { id: string; streaming: boolean; bullets: string[] }[] {
  return suggestions
    .slice(0, MAX_CARDS)
    .filter((s) => typeof s.text === 'string' && s.text.trim() !== '')
    .map((s) => ({ id: s.id, streaming: s.status === 'streaming', bullets: ideaBullets(s.text) }));
}
