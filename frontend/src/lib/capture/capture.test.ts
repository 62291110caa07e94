import { describe, expect, it } from 'vitest';
import { installPageBridge } from '../../test/fakeBridge';
import { CaptureApi } from '../api/capture';
import { initialMode, recomputeMode, type SourceFacts } from './modes';
import { CaptureStopwatch } from './stopwatch';
import { AudioWriteQueue } from './writeQueue';

/** A write that stays open until the test settles it. */
function manualWriter() {
  const calls: Array<{ block: Uint8Array; resolve: () => void; reject: (error: unknown) => void }> = [];
  const write = (block: Uint8Array) =>
    new Promise<void>((resolve, reject) => calls.push({ block, resolve, reject }));
  return { calls, write };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const block = (n: number) => new Uint8Array([n]);

describe('AudioWriteQueue', () => {
  it('writes one block at a time, in order, and drains', async () => {
    const writer = manualWriter();
    const queue = new AudioWriteQueue({ write: writer.write, capacity: 32 });
    [1, 2, 3].forEach((n) => expect(queue.enqueue(block(n))).toBe(true));
    expect(writer.calls).toHaveLength(1);
    expect(queue.pendingCount).toBe(3);
    let drained = false;
    void queue.drain().then(() => (drained = true));
    expect(queue.enqueue(block(4))).toBe(false);
    for (let i = 0; i < 3; i += 1) {
      writer.calls[i]?.resolve();
      await flush();
    }
    expect(writer.calls.map((call) => call.block[0])).toEqual([1, 2, 3]);
    expect(drained).toBe(true);
  });

  it('on overflow fails without discarding: the 32 held blocks are still written', async () => {
    const writer = manualWriter();
    const failures: string[] = [];
    const queue = new AudioWriteQueue({ write: writer.write, capacity: 32, onFailure: (e) => failures.push(e.message) });
    for (let n = 0; n < 32; n += 1) expect(queue.enqueue(block(n))).toBe(true);
    expect(queue.pendingCount).toBe(32);
    expect(queue.enqueue(block(99))).toBe(false);
    expect(failures).toEqual(['Audio write queue overflow (capacity 32)']);
    expect(queue.enqueue(block(100))).toBe(false);
    const drained = queue.drain();
    for (let n = 0; n < 32; n += 1) {
      writer.calls[n]?.resolve();
      await flush();
    }
    await drained;
    expect(writer.calls.map((call) => call.block[0])).toEqual(Array.from({ length: 32 }, (_, n) => n));
    expect(failures).toHaveLength(1);
  });

  it('a failed write after an overflow still stops the writing of the held blocks', async () => {
    const writer = manualWriter();
    const failures: string[] = [];
    const queue = new AudioWriteQueue({ write: writer.write, capacity: 4, onFailure: (e) => failures.push(e.message) });
    for (let n = 0; n < 5; n += 1) queue.enqueue(block(n));
    expect(failures).toEqual(['Audio write queue overflow (capacity 4)']);
    const drained = queue.drain();
    writer.calls[0]?.resolve();
    await flush();
    writer.calls[1]?.reject('Unknown session');
    await flush();
    await drained;
    expect(writer.calls.map((call) => call.block[0])).toEqual([0, 1]);
    expect(queue.pendingCount).toBe(0);
    expect(failures).toHaveLength(1);
    expect(queue.error?.message).toBe('Audio write queue overflow (capacity 4)');
  });

  it('a failed write discards the queue, never retries, and releases drain', async () => {
    const writer = manualWriter();
    const failures: string[] = [];
    const queue = new AudioWriteQueue({ write: writer.write, capacity: 32, onFailure: (e) => failures.push(e.message) });
    [1, 2, 3].forEach((n) => queue.enqueue(block(n)));
    writer.calls[0]?.reject('Unknown session');
    await flush();
    expect(failures).toEqual(['Unknown session']);
    expect(queue.error?.message).toBe('Unknown session');
    expect(queue.pendingCount).toBe(0);
    expect(writer.calls).toHaveLength(1);
    expect(queue.enqueue(block(4))).toBe(false);
    await queue.drain();
  });

  it('over the bridge: one binary block frame at a time, in order, none after a refused one', async () => {
    const page = installPageBridge();
    try {
      const socket = page.socket();
      socket.respond = null;
      const failures: string[] = [];
      const queue = new AudioWriteQueue({
        write: (b) => CaptureApi.writeAudioChunk('s', b),
        capacity: 32,
        onFailure: (e) => failures.push(e.message),
      });
      [1, 2, 3, 4].forEach((n) => queue.enqueue(new Uint8Array([n, 0])));
      const sent = () => socket.sentCalls().map((call) => ('body' in call ? call.body[0] : 'json'));
      expect(sent()).toEqual([1]);
      socket.receive({ id: 1, ok: null });
      await flush();
      expect(sent()).toEqual([1, 2]);
      socket.receive({ id: 2, err: 'Unknown session' });
      await flush();
      expect(sent()).toEqual([1, 2]);
      expect(failures).toEqual(['Unknown session']);
      await queue.drain();
    } finally {
      page.restore();
    }
  });
});

describe('CaptureStopwatch', () => {
  it('skips paused time and ignores repeated pause or resume', () => {
    let now = 1000;
    const watch = new CaptureStopwatch(() => now);
    watch.start();
    now += 1500;
    watch.pause();
    watch.pause();
    now += 60_000;
    expect(watch.elapsedSeconds()).toBe(1.5);
    watch.resume();
    now += 500;
    watch.resume();
    now += 250;
    expect(watch.elapsedSeconds()).toBe(2.25);
    watch.start();
    expect(watch.elapsedSeconds()).toBe(0);
  });
});

describe('audio mode and warning', () => {
  const facts = (micLive: boolean, systemLive: boolean, rest: Partial<SourceFacts> = {}): SourceFacts => ({
    micLive,
    systemLive,
    captureFailure: null,
    systemFailure: null,
    ...rest,
  });
  const lost = 'The microphone was disconnected during the recording.';

  it.each([
    ['both', facts(true, true), lost, { audioMode: 'both', audioWarning: null }],
    ['mic, given message', facts(true, false, { systemFailure: 'sys' }), 'gone', { audioMode: 'microphone', audioWarning: 'gone' }],
    ['mic, system failure', facts(true, false, { systemFailure: 'sys' }), null, { audioMode: 'microphone', audioWarning: 'sys' }],
    ['mic, nothing known', facts(true, false), null, { audioMode: 'microphone', audioWarning: 'System audio is not available. Recording continues with the microphone only.' }],
    ['system', facts(false, true), null, { audioMode: 'system', audioWarning: 'The microphone is not available. Recording continues with system audio only.' }],
    ['system, mic lost', facts(false, true), lost, { audioMode: 'system', audioWarning: lost }],
    ['none', facts(false, false), null, { audioMode: 'none', audioWarning: 'The recording has run out of audio sources.' }],
    ['failed queue wins', facts(true, true, { captureFailure: 'stopped' }), lost, { audioMode: 'none', audioWarning: 'stopped' }],
  ])('recompute: %s', (_name, given, message, expected) => {
    expect(recomputeMode(given, message)).toEqual(expected);
  });

  it.each([
    [facts(true, true), { audioMode: 'both', audioWarning: null }],
    [facts(true, false, { systemFailure: 'System audio not available: x' }), { audioMode: 'microphone', audioWarning: 'System audio not available: x' }],
    [facts(false, true), { audioMode: 'system', audioWarning: 'The microphone is not available. Recording continues with system audio only.' }],
    [facts(false, false, { captureFailure: 'stopped' }), { audioMode: 'none', audioWarning: 'stopped' }],
  ])('at start: %o', (given, expected) => {
    expect(initialMode(given)).toEqual(expected);
  });
});
