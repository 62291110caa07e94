// The recording view on long transcripts (jsdom, Vitest bench):
//
//   npx vitest bench --config bench/page/vitest.config.ts --run
//
// Goals: a playback tick (finding the row being spoken and moving its mark)
// on a two-hour transcript of 3,000 lines costs at most 3x the same tick on
// 30 lines; opening the 3,000-line recording's view costs at most 12x
// opening a 300-line one. The plain rows show what the document alone costs
// for the same rows in the same run: on a loaded machine its own ratio moves
// a lot, and the view's should stay near it.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { bench, describe } from 'vitest';
import { RecordingView } from '../../frontend/src/app/screens/workspace/RecordingView';
import { TranscriptView } from '../../frontend/src/app/screens/workspace/TranscriptView';
import type { Recording } from '../../frontend/src/lib/api/recordings';
import { installPageBridge } from '../../frontend/src/test/fakeBridge';
import { TWO_HOURS, utterances } from './long-transcript.mjs';

installPageBridge(() => ({ err: 'no peaks in the bench' }));
console.warn = () => {};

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

// Each case mounts into its own container and unmounts when it is done, so
// no case pays for the trees another one left in the document.
function scratch() {
  let container: HTMLElement | null = null;
  return {
    get: () => container as HTMLElement,
    setup: () => {
      container = document.createElement('div');
      document.body.append(container);
    },
    teardown: () => {
      if (!container) return;
      act(() => render(null, container as HTMLElement));
      container.remove();
      container = null;
    },
  };
}

function tickBench(name: string, count: number) {
  const lines = utterances(count);
  const area = scratch();
  const seek = () => {};
  let time = 0;
  const show = () =>
    act(() =>
      render(<TranscriptView utterances={lines} transcription={null} time={time} onSeek={seek} />, area.get()),
    );
  bench(
    name,
    () => {
      // Each tick moves the playhead one line on, so the mark moves every time.
      time = (time + TWO_HOURS / count) % TWO_HOURS;
      show();
    },
    {
      setup: () => {
        area.setup();
        show();
      },
      teardown: area.teardown,
    },
  );
}

function openBench(name: string, count: number) {
  const target = recording(count);
  const area = scratch();
  const noop = () => {};
  bench(
    name,
    () => {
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
          area.get(),
        ),
      );
    },
    { setup: area.setup, teardown: area.teardown },
  );
}

// The same rows made with plain DOM calls: how much the document itself
// grows from 300 to 3,000 rows in this run, apart from the view's own work.
function plainRowsBench(name: string, count: number) {
  const lines = utterances(count);
  const area = scratch();
  const span = (part: string, text: string) => {
    const element = document.createElement('span');
    element.className = `transcript__${part}`;
    element.textContent = text;
    return element;
  };
  bench(
    name,
    () => {
      const list = document.createElement('ol');
      for (const line of lines) {
        const row = document.createElement('li');
        row.className = 'transcript__row';
        row.append(span('time', '00:00'), span('speaker', `SP ${line.speaker}`), span('text', line.text));
        list.append(row);
      }
      area.get().replaceChildren(list);
    },
    { setup: area.setup, teardown: area.teardown },
  );
}

describe('playback tick', () => {
  tickBench('30 lines', 30);
  tickBench('3,000 lines', 3000);
});

describe('opening the view', () => {
  openBench('300 lines', 300);
  openBench('3,000 lines', 3000);
});

describe('plain rows, for comparison', () => {
  plainRowsBench('300 lines', 300);
  plainRowsBench('3,000 lines', 3000);
});
