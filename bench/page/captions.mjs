// The captions the live benches send from the fake speech service: interim
// results of 3 to 14 words and finals of 30 words in three speaker turns.

import { results } from '../../frontend/e2e/fakeStream.mjs';

const WORDS = 'the quarterly numbers look good and we should ship the release on friday after the final review with the team'.split(' ');

/** The interim result number `index`. */
export function interimResult(index) {
  return results(WORDS.slice(0, (index % 12) + 3).join(' '), false);
}

/** The final result number `index`: 30 words, 10 of speaker 0, 10 of speaker 1, 10 of speaker 0, timed 2 s apart. */
export function finalResult(index) {
  const words = Array.from({ length: 30 }, (_, i) => ({
    word: WORDS[(index + i) % WORDS.length],
    speaker: Math.floor(i / 10) % 2,
    start: index * 2 + i * 0.06,
    end: index * 2 + i * 0.06 + 0.05,
  }));
  return results(words.map((w) => w.word).join(' '), true, words);
}
