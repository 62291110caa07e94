import { describe, expect, it } from 'vitest';
import {
  packNumberLists,
  PACKED_MIN_LENGTH,
  unpackNumberLists,
  WorkerFrameParser,
  type FrameParse,
  type ParseReply,
  type ParseRequest,
  type ParserWorker,
} from './frameParser';

const longList = (from: number) => Array.from({ length: PACKED_MIN_LENGTH }, (_, i) => from + i / 7);

/** Through the worker and back: packed, cloned as postMessage clones, unpacked. */
const roundTrip = (text: string) => unpackNumberLists(structuredClone(packNumberLists(JSON.parse(text))));

describe('packing number lists', () => {
  it.each([
    ['recordings with peaks', JSON.stringify({ id: 3, ok: [{ id: 'a', previewPeaks: longList(0) }, { id: 'b', previewPeaks: longList(1) }] })],
    ['a list as the whole value', JSON.stringify(longList(5))],
    ['lists inside lists', JSON.stringify([longList(1), [longList(2), 'x'], []])],
    ['numbers no float32 holds', JSON.stringify({ ok: [...longList(0), 0.1, 1e308, -5e-324, 2 ** 53 + 2, -0] })],
    ['a short list, a mixed list and a list with null', JSON.stringify({ a: [1, 2, 3], b: [...longList(0), 'x'], c: [...longList(0), null] })],
    ['scalars', '"text"'],
    ['null', 'null'],
    ['an own __proto__ key', `{"__proto__":${JSON.stringify(longList(0))},"x":{"__proto__":{"y":1}}}`],
  ])('gives back what JSON.parse gives for %s', (_label, text) => {
    const value = roundTrip(text);
    expect(value).toEqual(JSON.parse(text));
    expect(JSON.stringify(value)).toBe(JSON.stringify(JSON.parse(text)));
  });

  it('keeps -0 and hands back plain arrays, not typed ones', () => {
    const value = roundTrip(`{"peaks":[-0${',0.5'.repeat(PACKED_MIN_LENGTH)}]}`) as { peaks: number[] };
    expect(Array.isArray(value.peaks)).toBe(true);
    expect(Object.is(value.peaks[0], -0)).toBe(true);
  });

  it('sends every long list in the buffer and none of their numbers in the value', () => {
    const packed = packNumberLists(JSON.parse(JSON.stringify({ ok: [{ p: longList(0) }, { p: longList(1) }], short: [1, 2] })));
    expect(packed.numbers).toHaveLength(2 * PACKED_MIN_LENGTH);
    expect(Array.from(packed.offsets)).toEqual([0, PACKED_MIN_LENGTH, 2 * PACKED_MIN_LENGTH]);
    expect(packed.holder.root).toEqual({ ok: [{ p: null }, { p: null }], short: [1, 2] });
  });

  it('walks values nested deeper than the call stack goes', () => {
    const depth = 200_000;
    const text = '['.repeat(depth) + JSON.stringify(longList(0)) + ']'.repeat(depth);
    const packed = packNumberLists(JSON.parse(text));
    expect(packed.numbers).toHaveLength(PACKED_MIN_LENGTH);
  });
});

describe('the worker parser', () => {
  class FakeWorker implements ParserWorker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: unknown) => void) | null = null;
    onmessageerror: ((event: unknown) => void) | null = null;
    readonly requests: ParseRequest[] = [];
    terminated = false;
    postMessage(message: unknown): void {
      this.requests.push(message as ParseRequest);
    }
    terminate(): void {
      this.terminated = true;
    }
    reply(data: ParseReply): void {
      this.onmessage?.({ data });
    }
  }

  const outcome = (promise: Promise<FrameParse>) =>
    promise.then(
      (parse) => parse,
      (error: unknown) => `rejected: ${(error as Error).message ?? String(error)}`,
    );

  it('matches replies to requests whatever their order', async () => {
    const worker = new FakeWorker();
    const parser = new WorkerFrameParser(worker);
    const first = outcome(parser.parse('{"a":1}'));
    const second = outcome(parser.parse('nope'));
    const third = outcome(parser.parse('[[1]]'));
    const [a, b, c] = worker.requests as [ParseRequest, ParseRequest, ParseRequest];
    worker.reply({ seq: c.seq, outcome: 'unsent' });
    worker.reply({ seq: b.seq, outcome: 'invalid' });
    worker.reply({ seq: a.seq, outcome: 'parsed', ...packNumberLists(JSON.parse(a.text)) });
    expect(await first).toEqual({ value: { a: 1 } });
    expect(await second).toBe('invalid');
    expect(await third).toBe('here');
  });

  it.each([
    ['fails to start or throws', (worker: FakeWorker) => worker.onerror?.({})],
    ['sends a reply that cannot be read', (worker: FakeWorker) => worker.onmessageerror?.({})],
  ])('rejects what waits and all later parses when the worker %s', async (_label, breakIt) => {
    const worker = new FakeWorker();
    const parser = new WorkerFrameParser(worker);
    const waiting = outcome(parser.parse('[1]'));
    breakIt(worker);
    expect(await waiting).toMatch(/^rejected/);
    expect(await outcome(parser.parse('[2]'))).toMatch(/^rejected/);
    expect(worker.terminated).toBe(true);
    expect(worker.requests).toHaveLength(1);
  });
});
