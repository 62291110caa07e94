// The two-hour transcript of the recording-view benches: `count` lines,
// evenly spread, three speakers in turn.

export const TWO_HOURS = 7200;

export function utterances(count) {
  const step = TWO_HOURS / count;
  return Array.from({ length: count }, (_, i) => ({
    speaker: i % 3,
    start: i * step,
    end: i * step + step * 0.9,
    text: `Line ${i} of the meeting, with a few words about the plan and who does what next.`,
  }));
}
