import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  bridgeUrlFor,
  encodeRawCallFrame,
  localFileUrl,
  lostConnectionMessage,
  windowLabelForHash,
} from './bridge';
import type { FrameParse, FrameParser } from './frameParser';
import { createTestBridge } from '../test/fakeBridge';

/** Lets promise callbacks run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** An event frame with bytes as the back end sends it: u32 LE header length, the header, the bytes. */
function eventFrame(head: unknown, bytes: number[] = [], length?: number): ArrayBuffer {
  const text = new TextEncoder().encode(typeof head === 'string' ? head : JSON.stringify(head));
  const frame = new Uint8Array(4 + text.byteLength + bytes.length);
  new DataView(frame.buffer).setUint32(0, length ?? text.byteLength, true);
  frame.set(text, 4);
  frame.set(bytes, 4 + text.byteLength);
  return frame.buffer;
}

describe('command calls', () => {
  it('waits for the socket, then sends the call as one JSON text frame', async () => {
    const { bridge, socket } = createTestBridge();
    const answer = bridge.callCommand('get_app_version');
    expect(socket().sent).toEqual([]);

    socket().open();
    expect(socket().sent).toEqual(['{"id":1,"cmd":"get_app_version","args":{}}']);

    socket().receive({ id: 1, ok: '0.9.0' });
    await expect(answer).resolves.toBe('0.9.0');
  });

  it('matches answers to calls by id, whatever their order, and ignores unknown ids', async () => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    const first = bridge.callCommand('rename_recording', { id: 'a', newTitle: 'One' });
    const second = bridge.callCommand('folder_list');
    expect(socket().sentJson()).toEqual([
      { id: 1, cmd: 'rename_recording', args: { id: 'a', newTitle: 'One' } },
      { id: 2, cmd: 'folder_list', args: {} },
    ]);

    socket().receive({ id: 99, ok: 'stray' });
    socket().receive({ id: 2, ok: [] });
    socket().receive({ id: 1, ok: { id: 'a' } });
    await expect(second).resolves.toEqual([]);
    await expect(first).resolves.toEqual({ id: 'a' });
  });

  it.each([
    ['a plain text error', { err: 'Command nope_nope not found' }, 'Command nope_nope not found'],
    ['a structured error', { err: { kind: 'Local', detail: 'bad wav' } }, { kind: 'Local', detail: 'bad wav' }],
    [
      'a capture error',
      { err: { captureId: 'c1', phase: 'startup', code: 'busy', recoverable: false, message: 'x' } },
      { captureId: 'c1', phase: 'startup', code: 'busy', recoverable: false, message: 'x' },
    ],
  ])('rejects with %s unchanged', async (_label, reply, expected) => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    const call = bridge.callCommand('anything');
    socket().receive({ id: 1, ...reply });
    await expect(call).rejects.toEqual(expected);
  });

  it.each([
    ['null', { ok: null }, null],
    ['false', { ok: false }, false],
    ['zero', { ok: 0 }, 0],
    ['an empty text', { ok: '' }, ''],
  ])('resolves with a result of %s', async (_label, reply, expected) => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    const call = bridge.callCommand('anything');
    socket().receive({ id: 1, ...reply });
    await expect(call).resolves.toBe(expected);
  });

  it('survives frames that are not JSON or not for it', async () => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const call = bridge.callCommand('x');
    socket().receive('not json');
    socket().receive('[1,2]');
    socket().onmessage?.({ data: new ArrayBuffer(4) });
    socket().receive({ id: 1, ok: 'fine' });
    await expect(call).resolves.toBe('fine');
    // The text that is not JSON and the binary frame that is not an event.
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe('raw-body calls', () => {
  it('frames the header length, the JSON header and the bytes of the array view', () => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    // A view into the middle of a larger buffer: only its own bytes may travel.
    const samples = new Int16Array([1, -2, 300, 0x7fff]).subarray(1, 3);
    void bridge.callCommand('local_stt_transcribe_pcm', {}, { body: samples, headers: { 'x-language': 'es' } });

    const frame = socket().sent[0];
    expect(frame).toBeInstanceOf(Uint8Array);
    const header = '{"id":1,"cmd":"local_stt_transcribe_pcm","headers":{"x-language":"es"}}';
    const n = header.length;
    expect(Array.from(frame as Uint8Array)).toEqual([
      n & 0xff,
      (n >> 8) & 0xff,
      0,
      0,
      ...Array.from(new TextEncoder().encode(header)),
      0xfe, 0xff, // -2
      0x2c, 0x01, // 300
    ]);
  });

  it('resolves from the same JSON answer as other calls', async () => {
    const { bridge, socket } = createTestBridge();
    bridge.start();
    socket().open();
    const call = bridge.callCommand('local_stt_transcribe_pcm', {}, { body: new Int16Array(0) });
    socket().receive({ id: 1, ok: [{ start: 0, end: 1, text: 'hola' }] });
    await expect(call).resolves.toEqual([{ start: 0, end: 1, text: 'hola' }]);
  });

  it('writes a header longer than 255 bytes little-endian and sends empty headers as {}', () => {
    const name = 'x'.repeat(300);
    const frame = encodeRawCallFrame(7, name, {}, new ArrayBuffer(2));
    const header = `{"id":7,"cmd":"${name}","headers":{}}`;
    expect(new DataView(frame.buffer).getUint32(0, true)).toBe(header.length);
    expect(Array.from(frame.subarray(0, 4))).toEqual([header.length & 0xff, header.length >> 8, 0, 0]);
    expect(new TextDecoder().decode(frame.subarray(4, 4 + header.length))).toBe(header);
    expect(frame.byteLength).toBe(4 + header.length + 2);
  });
});

describe('events', () => {
  it('hands each subscriber the payload alone until it unsubscribes', async () => {
    const { bridge, socket } = createTestBridge();
    const seenA: unknown[] = [];
    const seenB: unknown[] = [];
    const unsubscribeA = await bridge.subscribeEvent('theme:change', (p) => seenA.push(p));
    await bridge.subscribeEvent('theme:change', (p) => seenB.push(p));
    socket().open();

    socket().receive({ event: 'theme:change', payload: 'dark' });
    socket().receive({ event: 'coach:log', payload: 'other event' });
    unsubscribeA();
    unsubscribeA(); // twice is harmless
    socket().receive({ event: 'theme:change', payload: 'light' });
    socket().receive({ event: 'theme:change' });

    expect(seenA).toEqual(['dark']);
    expect(seenB).toEqual(['dark', 'light', null]);
  });

  it('keeps two subscriptions of the same callback apart', async () => {
    const { bridge, socket } = createTestBridge();
    const seen: unknown[] = [];
    const callback = (p: unknown) => seen.push(p);
    const first = await bridge.subscribeEvent('e', callback);
    await bridge.subscribeEvent('e', callback);
    socket().open();
    first();
    socket().receive({ event: 'e', payload: 1 });
    expect(seen).toEqual([1]);
  });

  it('keeps delivering to the others when one listener throws', async () => {
    const { bridge, socket } = createTestBridge();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    await bridge.subscribeEvent('e', () => {
      throw new Error('boom');
    });
    await bridge.subscribeEvent('e', (p) => seen.push(p));
    socket().open();
    socket().receive({ event: 'e', payload: 5 });
    expect(seen).toEqual([5]);
    expect(error).toHaveBeenCalled();
  });

  it('does not call a listener that an earlier listener removed in the same delivery', async () => {
    const { bridge, socket } = createTestBridge();
    const seen: string[] = [];
    let unsubscribeSecond: () => void = () => {};
    await bridge.subscribeEvent('e', () => {
      seen.push('first');
      unsubscribeSecond();
    });
    unsubscribeSecond = await bridge.subscribeEvent('e', () => seen.push('second'));
    socket().open();
    socket().receive({ event: 'e', payload: null });
    expect(seen).toEqual(['first']);
  });

  it('emits as {"emit","payload"} once the socket is open, with null for no payload', async () => {
    const { bridge, socket } = createTestBridge();
    let sent = false;
    const emitted = bridge.emitEvent('theme:change', 'dark').then(() => {
      sent = true;
    });
    const toggle = bridge.emitEvent('global-record-toggle');
    await settle();
    expect(sent).toBe(false);

    socket().open();
    await emitted;
    await toggle;
    expect(socket().sent).toEqual([
      '{"emit":"theme:change","payload":"dark"}',
      '{"emit":"global-record-toggle","payload":null}',
    ]);
  });
});

describe('events with bytes', () => {
  afterEach(() => vi.restoreAllMocks());

  it('hands over the bytes as a Uint8Array member, in the frame\'s place among text frames', () => {
    const { bridge, socket } = createTestBridge();
    const seen: unknown[] = [];
    void bridge.subscribeEvent('system-audio-chunk', (p) => seen.push(p));
    void bridge.subscribeEvent('e', (p) => seen.push(p));
    socket().open();
    socket().receive({ event: 'e', payload: 'before' });
    socket().receiveBinary(
      eventFrame({ event: 'system-audio-chunk', payload: { captureId: 'c', sequence: 3 }, bytes: 'pcm' }, [1, 0, 254, 255]),
    );
    socket().receive({ event: 'e', payload: 'after' });
    expect(seen).toHaveLength(3);
    const chunk = seen[1] as { captureId: string; sequence: number; pcm: Uint8Array };
    expect(Object.keys(chunk)).toEqual(['captureId', 'sequence', 'pcm']);
    expect(chunk.captureId).toBe('c');
    expect(chunk.sequence).toBe(3);
    expect(chunk.pcm).toBeInstanceOf(Uint8Array);
    expect([...chunk.pcm]).toEqual([1, 0, 254, 255]);
    expect(seen[2]).toBe('after');
  });

  it('keeps a member named __proto__ a member', () => {
    const { bridge, socket } = createTestBridge();
    const seen: Array<Record<string, unknown>> = [];
    void bridge.subscribeEvent('x', (p) => seen.push(p as Record<string, unknown>));
    socket().open();
    socket().receiveBinary(eventFrame({ event: 'x', payload: {}, bytes: '__proto__' }, [7]));
    expect(Object.getPrototypeOf(seen[0])).toBe(Object.prototype);
    expect(Object.keys(seen[0] as object)).toEqual(['__proto__']);
  });

  it.each([
    ['shorter than its length', new Uint8Array([1, 0]).buffer],
    ['a header length past the end', eventFrame({ event: 'x', payload: {}, bytes: 'b' }, [], 500)],
    ['a header that is not JSON', eventFrame('{"event":')],
    ['no event name', eventFrame({ payload: {}, bytes: 'b' })],
    ['no bytes member name', eventFrame({ event: 'x', payload: {} })],
    ['a payload that is not an object', eventFrame({ event: 'x', payload: [1], bytes: 'b' })],
  ])('ignores a binary frame with %s and goes on', (_label, frame) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { bridge, socket } = createTestBridge();
    const seen: unknown[] = [];
    void bridge.subscribeEvent('x', (p) => seen.push(p));
    socket().open();
    socket().receiveBinary(frame);
    socket().receive({ event: 'x', payload: 'next' });
    expect(seen).toEqual(['next']);
    expect(warn).toHaveBeenCalledWith('[bridge] ignored a binary frame that is not an event');
  });
});

describe('connection loss', () => {
  afterEach(() => vi.restoreAllMocks());

  it('rejects calls that were sent, keeps unsent ones and sends them after reconnecting', async () => {
    const t = createTestBridge();
    t.bridge.start();
    t.socket().open();
    const inFlight = t.bridge.callCommand('engine_start');
    const outcome = inFlight.then(
      () => 'resolved',
      (error: unknown) => error,
    );

    t.socket().drop();
    expect(t.bridge.state.value).toBe('disconnected');
    await expect(outcome).resolves.toBe(lostConnectionMessage('engine_start'));
    expect(await outcome).toBe('Lost the connection to the Sonvale back end before "engine_start" answered');

    const queued = t.bridge.callCommand('get_app_version');
    t.fireTimer();
    expect(t.sockets).toHaveLength(2);
    expect(t.bridge.state.value).toBe('connecting');
    t.socket().open();
    expect(t.socket().sentJson()).toEqual([{ id: 2, cmd: 'get_app_version', args: {} }]);
    t.socket().receive({ id: 2, ok: '0.9.0' });
    await expect(queued).resolves.toBe('0.9.0');
  });

  it('keeps a call waiting through connection attempts that fail before opening', async () => {
    const t = createTestBridge();
    const call = t.bridge.callCommand('get_config');
    t.socket().drop();
    t.fireTimer();
    t.socket().drop();
    t.fireTimer();
    t.socket().open();
    expect(t.socket().sentJson()).toEqual([{ id: 1, cmd: 'get_config', args: {} }]);
    t.socket().receive({ id: 1, ok: {} });
    await expect(call).resolves.toEqual({});
  });

  it('ignores a late answer for a call it already rejected', async () => {
    const t = createTestBridge();
    t.bridge.start();
    t.socket().open();
    const call = t.bridge.callCommand('x').catch((e: unknown) => e);
    const old = t.socket();
    old.drop();
    old.receive({ id: 1, ok: 'late' });
    await expect(call).resolves.toBe(lostConnectionMessage('x'));
  });

  it('backs off doubling up to a cap, and starts over after a successful connection', () => {
    const t = createTestBridge();
    t.bridge.start();
    for (let i = 0; i < 7; i++) {
      t.socket().drop();
      t.fireTimer();
    }
    expect(t.delays).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000]);

    t.socket().open();
    t.socket().drop();
    expect(t.delays[t.delays.length - 1]).toBe(250);
  });

  it('reports connecting, connected and disconnected', () => {
    const t = createTestBridge();
    expect(t.bridge.state.value).toBe('disconnected');
    t.bridge.start();
    expect(t.bridge.state.value).toBe('connecting');
    t.socket().open();
    expect(t.bridge.state.value).toBe('connected');
    t.socket().drop();
    expect(t.bridge.state.value).toBe('disconnected');
  });

  it('keeps subscriptions across a reconnect without sending anything for them', async () => {
    const t = createTestBridge();
    const seen: unknown[] = [];
    await t.bridge.subscribeEvent('recording:mirror', (p) => seen.push(p));
    t.socket().open();
    t.socket().drop();
    t.fireTimer();
    t.socket().open();
    t.socket().receive({ event: 'recording:mirror', payload: { isRecording: true } });
    expect(seen).toEqual([{ isRecording: true }]);
    expect(t.sockets.every((s) => s.sent.length === 0)).toBe(true);
  });

  it('rejects everything still waiting when disposed', async () => {
    const t = createTestBridge();
    const unsent = t.bridge.callCommand('a').catch((e: unknown) => e);
    t.bridge.dispose();
    await expect(unsent).resolves.toBe(lostConnectionMessage('a'));
    await expect(t.bridge.callCommand('b')).rejects.toBe(lostConnectionMessage('b'));
    expect(t.socket().closedByPage).toBe(true);
  });
});

describe('page addresses', () => {
  it.each([
    ['', 'main'],
    ['#/', 'main'],
    ['#/widget', 'widget'],
    ['#/widget/', 'widget'],
    ['#/widget?compact=1', 'widget'],
    ['#/widgets', 'main'],
    ['#/settings', 'main'],
  ])('hash %j belongs to the window %s', (hash, label) => {
    expect(windowLabelForHash(hash)).toBe(label);
  });

  it('connects to /bridge on the page origin with the window label', () => {
    expect(bridgeUrlFor({ protocol: 'http:', host: '127.0.0.1:4123', hash: '#/widget' })).toBe(
      'ws://127.0.0.1:4123/bridge?window=widget',
    );
    expect(bridgeUrlFor({ protocol: 'https:', host: 'localhost:9', hash: '' })).toBe(
      'wss://localhost:9/bridge?window=main',
    );
  });

  it('turns an absolute path into an /asset/ URL with the whole path percent-encoded', () => {
    expect(localFileUrl('/home/ana/Sonvale/Recordings/a b#1?.wav')).toBe(
      `${window.location.origin}/asset/%2Fhome%2Fana%2FSonvale%2FRecordings%2Fa%20b%231%3F.wav`,
    );
  });
});

describe('debug hook', () => {
  afterEach(() => {
    localStorage.clear();
    delete window.__sonvale;
    vi.resetModules();
  });

  it.each([
    ['1', true],
    [null, false],
    ['true', false],
  ])('with sonvale.debugBridge = %j the primitives are on window: %s', async (flag, exposed) => {
    if (flag !== null) localStorage.setItem('sonvale.debugBridge', flag);
    vi.resetModules();
    await import('./bridge');
    expect(window.__sonvale !== undefined).toBe(exposed);
    if (exposed) expect(Object.keys(window.__sonvale ?? {}).sort()).toEqual(['callCommand', 'emitEvent', 'subscribeEvent']);
  });
});

describe('large frames', () => {
  afterEach(() => vi.restoreAllMocks());

  /** A frame parser whose answers the test gives, in any order. */
  class FakeParser implements FrameParser {
    readonly texts: string[] = [];
    closed = false;
    private readonly calls: Array<{ resolve: (parse: FrameParse) => void; reject: (error: unknown) => void }> = [];

    parse(text: string): Promise<FrameParse> {
      this.texts.push(text);
      return new Promise((resolve, reject) => this.calls.push({ resolve, reject }));
    }

    close(): void {
      this.closed = true;
    }

    /** Answers the `index`th parse as a worker would. */
    parsed(index: number): void {
      this.calls[index]?.resolve({ value: JSON.parse(this.texts[index] as string) });
    }

    answer(index: number, parse: FrameParse): void {
      this.calls[index]?.resolve(parse);
    }

    fail(index: number): void {
      this.calls[index]?.reject(new Error('worker died'));
    }
  }

  /** Lets the frames that waited be handled, one task each. */
  const flush = async () => {
    for (let i = 0; i < 10; i += 1) await settle();
  };

  /** Frames from 50 characters on are large: a reply with a list, not a short event. */
  const LARGE = 50;
  const bigReply = (id: number) => ({ id, ok: Array.from({ length: 20 }, (_, i) => i) });

  function setup(createFrameParser: () => FrameParser | null = () => new FakeParser()) {
    const created: FrameParser[] = [];
    const t = createTestBridge(undefined, {
      largeFrameLength: LARGE,
      queueTask: (callback) => setTimeout(callback, 0),
      createFrameParser: () => {
        const parser = createFrameParser();
        if (parser) created.push(parser);
        return parser;
      },
    });
    const seen: unknown[] = [];
    void t.bridge.subscribeEvent('e', (p) => seen.push(`event ${String(p)}`));
    t.socket().open();
    const call = (cmd: string) =>
      t.bridge.callCommand(cmd).then(
        (value) => seen.push(`${cmd} ok ${JSON.stringify(value).length}`),
        (error: unknown) => seen.push(`${cmd} failed: ${String(error)}`),
      );
    const parser = () => created[0] as FakeParser;
    return { ...t, seen, call, parser, created };
  }

  it('parses a large frame with the parser and a short one on the page', async () => {
    const t = setup();
    const load = t.call('load_recordings');
    t.socket().receive({ event: 'e', payload: 1 });
    expect(t.seen).toEqual(['event 1']);
    t.socket().receive(bigReply(1));
    expect(t.parser().texts).toEqual([JSON.stringify(bigReply(1))]);
    await settle();
    expect(t.seen).toEqual(['event 1']);
    t.parser().parsed(0);
    await load;
    expect(t.seen).toEqual(['event 1', `load_recordings ok ${JSON.stringify(bigReply(1).ok).length}`]);
  });

  it('keeps an event with bytes behind a large frame that is being parsed', async () => {
    const t = setup();
    const load = t.call('load');
    t.socket().receive(bigReply(1));
    t.socket().receiveBinary(eventFrame({ event: 'e', payload: {}, bytes: 'b' }, [9]));
    await flush();
    expect(t.seen).toEqual([]);
    t.parser().parsed(0);
    await load;
    await flush();
    expect(t.seen).toEqual(['load ok 51', 'event [object Object]']);
  });

  it('hands over frames in the order they arrived, whichever parse ends first', async () => {
    const t = setup();
    const first = t.call('first');
    const second = t.call('second');
    t.socket().receive(bigReply(1));
    t.socket().receive({ event: 'e', payload: 'after the first' });
    t.socket().receive(bigReply(2));
    t.socket().receive({ event: 'e', payload: 'last' });

    t.parser().parsed(1);
    await flush();
    expect(t.seen).toEqual([]);
    t.parser().parsed(0);
    await Promise.all([first, second]);
    await flush();
    expect(t.seen).toEqual(['first ok 51', 'event after the first', 'second ok 51', 'event last']);
  });

  it('ignores a large frame that is not JSON as it ignores a short one, and goes on', async () => {
    const t = setup();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const call = t.call('x');
    t.socket().receive(`{"id":1,"ok":${'['.repeat(LARGE)}`);
    t.socket().receive({ id: 1, ok: 'fine' });
    t.parser().answer(0, 'invalid');
    await call;
    expect(t.seen).toEqual(['x ok 6']);
    expect(warn).toHaveBeenCalledWith('[bridge] ignored a frame that is not JSON');
  });

  it('parses on the page a value the parser could not send back', async () => {
    const t = setup();
    const call = t.call('x');
    t.socket().receive(bigReply(1));
    t.parser().answer(0, 'here');
    await call;
    expect(t.seen).toEqual(['x ok 51']);
  });

  it('parses on the page, in order, once the parser failed, and does not start another', async () => {
    const t = setup();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls = [t.call('a'), t.call('b'), t.call('c')];
    t.socket().receive(bigReply(1));
    t.socket().receive(bigReply(2));
    t.socket().receive({ event: 'e', payload: 'between' });
    t.parser().fail(1);
    await flush();
    expect(t.seen).toEqual([]);
    t.parser().fail(0);
    await Promise.all(calls.slice(0, 2));
    await flush();
    expect(t.seen).toEqual(['a ok 51', 'b ok 51', 'event between']);
    expect(t.parser().closed).toBe(true);

    t.socket().receive(bigReply(3));
    await calls[2];
    expect(t.seen).toEqual(['a ok 51', 'b ok 51', 'event between', 'c ok 51']);
    expect(t.created).toHaveLength(1);
    expect(t.parser().texts).toHaveLength(2);
  });

  it.each([
    ['there are no workers', () => null],
    [
      'the worker cannot start',
      () => {
        throw new Error('blocked');
      },
    ],
  ])('parses everything on the page when %s', async (_label, create) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const t = setup(create);
    const call = t.call('x');
    t.socket().receive(bigReply(1));
    t.socket().receive({ event: 'e', payload: 2 });
    expect(t.seen).toEqual(['event 2']);
    await call;
    expect(t.seen).toEqual(['event 2', 'x ok 51']);
  });

  it('ends a dropped connection only after the frames it delivered, then fails what is still open', async () => {
    const t = setup();
    const answered = t.call('answered');
    const unanswered = t.call('unanswered');
    t.socket().receive(bigReply(1));
    t.socket().drop();
    expect(t.bridge.state.value).toBe('connected');
    expect(t.delays).toEqual([]);

    t.parser().parsed(0);
    await Promise.all([answered, unanswered]);
    expect(t.seen).toEqual(['answered ok 51', `unanswered failed: ${lostConnectionMessage('unanswered')}`]);
    expect(t.bridge.state.value).toBe('disconnected');
    expect(t.delays).toEqual([250]);
  });

  it('delivers nothing once disposed while a large frame is parsed', async () => {
    const t = setup();
    const call = t.call('x');
    t.socket().receive(bigReply(1));
    t.socket().receive({ event: 'e', payload: 'late' });
    t.bridge.dispose();
    expect(t.parser().closed).toBe(true);
    t.parser().parsed(0);
    await call;
    await flush();
    expect(t.seen).toEqual([`x failed: ${lostConnectionMessage('x')}`]);
  });
});
