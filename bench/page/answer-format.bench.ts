// The copilot's answer formatter and card preview, as they run again at each
// flush of a streamed answer: the whole text so far is parsed every time.
// Goal: the 16 KB answer costs at most 20 times the 1 KB one of the same run
// (the summary's "× faster than" line of the 1 KB case).

import { bench, describe } from 'vitest';
import { parseAnswer, previewText } from '../../frontend/src/lib/copilot/format';

const PARAGRAPH = [
  '## Pricing for the **premium** plan',
  'The premium plan costs *30 €* per seat and month [Prices.md#3]; setup is free for `annual` contracts [Terms.md#1].',
  '• Ask about the number of seats • Mention the snake_case_name discount • Offer a trial',
  '1) Confirm the budget',
  '2. Confirm the timeline with __the buyer__',
  'A plain sentence that continues the paragraph with some words and a link [site](https://example.com) kept as text.',
  '',
].join('\n');

function answerOf(bytes: number): string {
  let text = '';
  while (text.length < bytes) text += PARAGRAPH;
  return text.slice(0, bytes);
}

const oneKb = answerOf(1024);
const sixteenKb = answerOf(16 * 1024);

describe('formatter and preview per flush', () => {
  bench('1 KB answer', () => {
    parseAnswer(oneKb);
    previewText(oneKb);
  });
  bench('16 KB answer', () => {
    parseAnswer(sixteenKb);
    previewText(sixteenKb);
  });
});
