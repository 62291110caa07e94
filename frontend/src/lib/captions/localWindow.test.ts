import { describe, expect, it, vi } from 'vitest';
import type { Segment } from '../api/localStt';
import { PcmDownsampler } from './downsampler';
import { LocalWindowTranscriber, RATE, selectCommit, trimSeam, type LocalWindowOptions } from './localWindow';

const pcm = (samples: number[]) => new Int16Array(samples).buffer;

describe('PcmDownsampler', () => {
  it('averages groups of three, rounding, and carries the rest into the next block', () => {
    const down = new PcmDownsampler();
    const first = down.push(new Int16Array(4801).fill(3).buffer);
    expect(first.length).toBe(1600);
    // The carried 3 is averaged with the next two samples.
    expect([...down.push(pcm([0, 0, 9, 9, 9]))]).toEqual([1, 9]);
  });

  it.each([
    [[1, 2, 2], 2],
    [[-1, -1, -2], -1],
    [[1, 1, 2], 1],
  ])('%j gives %d', (input, expected) => {
    expect([...new PcmDownsampler().push(pcm(input))]).toEqual([expected]);
  });

  it('ignores an odd trailing byte', () => {
    const bytes = new Uint8Array(7);
    expect(new PcmDownsampler().push(bytes.buffer).length).toBe(1);
  });
});

describe('trimSeam', () => {
  it.each([
    ['we will ship it on Friday', 'on friday, then we test', 'then we test'],
    ['hello there', 'hello there', ''],
    ['one two three', 'three four', 'three four'],
    ['', 'brand  new   text', 'brand new text'],
    ['el niño está aquí', 'ESTÁ AQUÍ, ¿verdad?', '¿verdad?'],
  ])('%j then %j gives %j', (previous, next, expected) => {
    expect(trimSeam(previous, next)).toBe(expected);
  });

  it('looks at no more than 12 words', () => {
    const words = Array.from({ length: 13 }, (_, i) => `w${i}`).join(' ');
    expect(trimSeam(words, `${words} tail`)).toBe(`${words} tail`);
    const twelve = Array.from({ length: 12 }, (_, i) => `w${i}`).join(' ');
    expect(trimSeam(twelve, `${twelve} tail`)).toBe('tail');
  });
});

describe('selectCommit', () => {
  const seg = (start: number, end: number, text = 'words') => ({ start, end, text });

  it('leaves segments near the end of a short window for the next one, and commits them in a final selection', () => {
    const segments = [seg(0, 4), seg(5, 9)];
    expect(selectCommit(segments, 10, 0, false)).toEqual({ kept: [seg(0, 4)], committedEnd: 4 });
    expect(selectCommit(segments, 10, 0, true)).toEqual({ kept: segments, committedEnd: 9 });
  });

  it('drops noise and segments mostly before the committed time, yet moves past them', () => {
    const segments = [seg(0, 3, 'old'), seg(3, 5, ' [MUSIC] '), seg(5, 6, '(applause)'), seg(6, 7, '  '), seg(7, 8, ' new ')];
    expect(selectCommit(segments, 30, 2, false)).toEqual({ kept: [seg(7, 8, 'new')], committedEnd: 8 });
  });

  it('with no segments settles up to the margin, or the whole window when final', () => {
    expect(selectCommit([], 10, 3, false).committedEnd).toBe(8.5);
    expect(selectCommit([], 10, 3, true).committedEnd).toBe(10);
    expect(selectCommit([], 10, 9, false).committedEnd).toBe(9);
  });
});

type Call = { seconds: number; language: string };

/** A transcriber fed by seconds of tone (or silence) in 100 ms blocks; the engine answers with `answer`. */
function transcriber(answer: (samples: Int16Array, call: number) => Segment[] = () => [], options: Partial<LocalWindowOptions> = {}) {
  const calls: Call[] = [];
  const texts: Array<{ text: string; start: number; end: number }> = [];
  const events: unknown[] = [];
  const local = new LocalWindowTranscriber({
    language: 'de',
    transcribe: async (samples, language) => {
      calls.push({ seconds: samples.length / RATE, language });
      return answer(samples, calls.length);
    },
    onText: (text) => texts.push(text),
    onError: (error) => events.push(['error', error]),
    onLagging: () => events.push(['lagging']),
    onSkipped: (range) => events.push(['skipped', range]),
    ...options,
  });
  const feed = (seconds: number, level = 3000) => {
    for (let i = 0; i < Math.round(seconds * 10); i += 1) local.push(new Int16Array(4800).fill(level).buffer);
  };
  return { local, calls, texts, events, feed };
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('LocalWindowTranscriber', () => {
  it('never calls the engine for silence, yet stops with nothing left behind', async () => {
    const { local, calls, feed } = transcriber();
    feed(40, 0);
    await settle();
    await local.stop();
    expect(calls).toEqual([]);
  });

  it('sends a window once 5 s arrived, with the language, and keeps the seam out of the next text', async () => {
    const { local, calls, texts, feed } = transcriber((samples, call) =>
      call === 1
        ? [{ start: 0, end: 2, text: 'we will ship it on Friday' }]
        : [{ start: 0.5, end: 1.5, text: 'on friday, then we test' }],
    );
    feed(5);
    await settle();
    expect(calls).toEqual([{ seconds: 5, language: 'de' }]);
    feed(5);
    await settle();
    // The second window starts 1 s before the committed point (2 s).
    expect(calls[1]).toEqual({ seconds: 9, language: 'de' });
    expect(texts.map((t) => t.text)).toEqual(['we will ship it on Friday', 'then we test']);
    expect(texts[1]).toMatchObject({ start: 1.5, end: 2.5 });
  });

  it('makes no final window for 0.8 s', async () => {
    const { local, calls, feed } = transcriber();
    feed(0.8);
    await local.stop();
    expect(calls).toEqual([]);
  });

  it('at stop transcribes what is left, from 1 s before the committed point, and commits all of it', async () => {
    // Each live window ends in a segment that runs into the margin, so nothing is committed before the stop.
    const { local, calls, texts, feed } = transcriber((samples) => [
      { start: samples.length / RATE - 1, end: samples.length / RATE, text: `up to ${samples.length / RATE}` },
    ]);
    for (let i = 0; i < 2; i += 1) {
      feed(5);
      await settle();
    }
    feed(2);
    expect(texts).toEqual([]);
    await local.stop();
    expect(calls.map((c) => c.seconds)).toEqual([5, 10, 12]);
    expect(texts).toEqual([{ text: 'up to 12', start: 11, end: 12 }]);
  });

  it('reports lagging once past 20 s behind, and one skipped range past 600 s', async () => {
    let resolveCall!: (segments: Segment[]) => void;
    const { events, feed } = transcriber(undefined, {
      transcribe: () => new Promise<Segment[]>((resolve) => (resolveCall = resolve)),
    });
    feed(5);
    await settle();
    // The engine is stuck on the first window while 645 s more arrive.
    feed(645);
    expect(events).toEqual([]);
    resolveCall([]);
    await settle();
    expect(events).toEqual([['skipped', { start: 0, end: 50 }], ['lagging']]);
    resolveCall([]);
    await settle();
    feed(30);
    resolveCall([]);
    await settle();
    expect(events.filter((e) => (e as unknown[])[0] === 'lagging')).toHaveLength(1);
  });

  it('ends for good on a failed call: reported once, later audio ignored', async () => {
    const transcribe = vi.fn(async () => {
      throw new Error('local-stt:no-model');
    });
    const { local, events, feed } = transcriber(undefined, { transcribe });
    feed(6);
    await settle();
    feed(30);
    await settle();
    await local.stop();
    expect(transcribe).toHaveBeenCalledTimes(1);
    expect(events).toHaveLength(1);
    expect((events[0] as [string, Error])[1].message).toBe('local-stt:no-model');
  });

  it('commits a segment ending 1 s before the end only once the window is a full 30 s', async () => {
    const { texts, calls, feed } = transcriber((samples) => [
      { start: samples.length / RATE - 2, end: samples.length / RATE - 1, text: 'late words' },
    ]);
    for (let i = 0; i < 5; i += 1) {
      feed(5);
      await settle();
    }
    expect(calls.map((c) => c.seconds)).toEqual([5, 10, 15, 20, 25]);
    expect(texts).toEqual([]);
    feed(5);
    await settle();
    expect(texts).toEqual([{ text: 'late words', start: 28, end: 29 }]);
  });
});
