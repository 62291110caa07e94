// The recording view on long transcripts (jsdom, Vitest bench):
//
//   npx vitest bench --config bench/page/vitest.config.ts --run
//
// Goals: a playback tick (finding the row being spoken and moving its mark)
// on a two-hour transcript of 3,000 lines costs at most 3x the same tick on
// 30 lines; opening the 3,000-line recording's view costs at most 12x
// opening a 300-line one.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { bench, describe } from 'vitest';
import { RecordingView } from '../../frontend/src/app/screens/workspace/RecordingView';
import { TranscriptView } from '../../frontend/src/app/screens/workspace/TranscriptView';
import type { Recording, Utterance } from '../../frontend/src/lib/api/recordings';
import { installPageBridge } from '../../frontend/src/test/fakeBridge';

installPageBridge(() => ({ err: 'no peaks in the bench' }));
console.warn = () => {};

const TWO_HOURS = 7200;

function utterances(count: number): Utterance[] {
  const step = TWO_HOURS / count;
  return Array.from({ length: count }, (_, i) => ({
    speaker: i % 3,
    start: i * step,
    end: i * step + step * 0.9,
    text: `Line ${i} of the meeting, with a few words about the plan and who does what next.`,
  }));
}

function recording(count: number): Recording {
  return {
    id: `r${count}`,
    title: `Meeting with ${count} lines`,
    date: '2026-03-17T09:05:00+00:00',
    duration: TWO_HOURS,
    filePath: '/home/u/Sonvale/Recordings/r.wav',
    transcription: null,
    utterances: utterances(count),
    size: 1,
  };
}

function tickBench(count: number) {
  const lines = utterances(count);
  const container = document.createElement('div');
  document.body.append(container);
  const seek = () => {};
  let time = 0;
  const show = () => act(() => render(<TranscriptView utterances={lines} transcription={null} time={time} onSeek={seek} />, container));
  show();
  return () => {
    // Each tick moves the playhead one line on, so the mark moves every time.
    time = (time + TWO_HOURS / count) % TWO_HOURS;
    show();
  };
}

function openBench(count: number) {
  const target = recording(count);
  const container = document.createElement('div');
  document.body.append(container);
  const noop = () => {};
  return () => {
    act(() =>
      render(
        <RecordingView
          key={Math.random()}
          recording={target}
          log={[]}
          retitling={false}
          transcribing={false}
          summaryTemplate=""
          onDelete={noop}
        />,
        container,
      ),
    );
  };
}

describe('playback tick', () => {
  bench('30 lines', tickBench(30));
  bench('3,000 lines', tickBench(3000));
});

describe('opening the view', () => {
  bench('300 lines', openBench(300));
  bench('3,000 lines', openBench(3000));
});
