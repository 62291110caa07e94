import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalSttStatus } from '../api/localStt';
import { creditsAnswer, deferred, FakeLiveSocket } from '../../test/liveFakes';
import {
  LiveTranscriptionClient,
  splitUtterances,
  type LiveClientOptions,
  type LiveClientServices,
} from './liveClient';

const credits = (balance_mc: number, cloud_paused = false) => creditsAnswer(balance_mc, { cloud_paused });

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function setup(options: Partial<LiveClientOptions>, overrides: Partial<LiveClientServices> = {}) {
  const sockets: FakeLiveSocket[] = [];
  const events: Array<[string, unknown?]> = [];
  const services: LiveClientServices = {
    deviceToken: vi.fn(async () => 'device-secret'),
    preflight: vi.fn(async () => undefined),
    credits: vi.fn(async () => credits(50_000)),
    endpoints: vi.fn(async () => ({
      cloudStream: 'wss://stream.example/',
      deepgramStream: 'wss://dg.example',
      accountPage: 'https://example/account',
    })),
    localStatus: vi.fn(async (): Promise<LocalSttStatus> => ({
      engineAvailable: true,
      tier: 'base',
      models: [],
      activeModel: 'base',
    })),
    transcribeWindow: vi.fn(async () => []),
    openSocket: (url, protocols) => {
      const socket = new FakeLiveSocket(url, protocols);
      sockets.push(socket);
      return socket;
    },
    ...overrides,
  };
  const record =
    (name: string) =>
    (value?: unknown): void => {
      events.push(value === undefined ? [name] : [name, value]);
    };
  const client = new LiveTranscriptionClient(
    () => ({
      language: 'es',
      model: 'nova-3',
      onConnected: record('connected'),
      onDisconnected: record('disconnected'),
      onInterimTranscript: record('interim'),
      onFinalTranscript: record('final'),
      onUtterance: record('utterance'),
      onError: record('error'),
      onCreditsExhausted: record('exhausted'),
      onCloudError: record('cloudError'),
      onLocalLagging: record('lagging'),
      onLocalSkipped: record('skipped'),
      ...options,
    }),
    services,
  );
  return { client, sockets, events, services, socket: () => sockets[sockets.length - 1] as FakeLiveSocket };
}

const block = (fill = 0) => new Int16Array(4800).fill(fill).buffer;
const results = (transcript: string, is_final: boolean, words?: unknown[]) => ({
  type: 'Results',
  is_final,
  channel: { alternatives: [{ transcript, ...(words ? { words } : {}) }] },
});

describe('utterances from the words of a final result', () => {
  it('cuts at speaker changes, each run ending where the next speaker starts', () => {
    const words = [
      { word: 'hola', speaker: 0, start: 0.1, end: 0.4 },
      { word: 'a', speaker: 0, start: 0.5, end: 0.6 },
      { word: 'todos', speaker: 1, start: 0.9, end: 1.2 },
      { word: 'bien', speaker: 1, start: 1.3, end: 1.5 },
      { word: 'vale', speaker: 0, start: 2.0, end: 2.4 },
    ];
    expect(splitUtterances(words)).toEqual([
      { speaker: 0, transcript: 'hola a', start: 0.1, end: 0.9 },
      { speaker: 1, transcript: 'todos bien', start: 0.9, end: 2.0 },
      { speaker: 0, transcript: 'vale', start: 2.0, end: 2.4 },
    ]);
  });

  it('counts a missing speaker or time as 0, and no words as no utterance', () => {
    expect(splitUtterances([{ word: 'x' }])).toEqual([{ speaker: 0, transcript: 'x', start: 0, end: 0 }]);
    expect(splitUtterances([])).toEqual([]);
  });
});

describe('the own-key route', () => {
  it('opens the listen address with the 13-key query and the key only as the second sub-protocol', async () => {
    const { client, socket } = setup({ provider: 'own', apiKey: 'dg-secret' });
    await client.connect();
    const url = new URL(socket().url);
    expect(`${url.origin}${url.pathname}`).toBe('wss://dg.example/v1/listen');
    expect([...url.searchParams.keys()]).toEqual([
      'encoding',
      'sample_rate',
      'channels',
      'model',
      'language',
      'diarize',
      'smart_format',
      'interim_results',
      'utterance_end_ms',
      'endpointing',
      'vad_events',
      'punctuate',
      'no_delay',
    ]);
    expect(url.searchParams.get('language')).toBe('es');
    expect(socket().url).not.toContain('dg-secret');
    expect(socket().protocols).toEqual(['token', 'dg-secret']);
    expect(socket().binaryType).toBe('arraybuffer');
  });

  it('opens nothing without a key', async () => {
    const { client, sockets, services } = setup({ provider: 'own', apiKey: '' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await client.connect();
    expect(sockets).toEqual([]);
    expect(services.endpoints).not.toHaveBeenCalled();
  });

  it('delivers interim and final texts with their utterances, and ignores what is not a result', async () => {
    const { client, socket, events } = setup({ provider: 'own', apiKey: 'k' });
    await client.connect();
    socket().open();
    events.length = 0;
    socket().message(results('hola', false));
    socket().message(results('', true));
    socket().message(results('', false));
    socket().message({ type: 'Metadata' });
    socket().onmessage?.({ data: 'not json' });
    socket().onmessage?.({ data: new ArrayBuffer(4) });
    socket().message({ type: 'SonvaleCredits', event: 'exhausted' });
    socket().message(results('Hola, todos.', true));
    socket().message(results('Bien.', true, [{ word: 'bien', speaker: 2, start: 1, end: 1.4 }]));
    expect(events).toEqual([
      ['interim', 'hola'],
      ['final', 'Hola, todos.'],
      ['final', 'Bien.'],
      ['utterance', { speaker: 2, transcript: 'bien', start: 1, end: 1.4 }],
    ]);
  });
});

describe('the pre-open buffer', () => {
  it('keeps the oldest 2 MiB: of 300 blocks, the first 218 go out on open, in order', async () => {
    const token = deferred<string>();
    const pending = setup({ provider: 'cloud' }, { deviceToken: () => token.promise });
    for (let i = 0; i < 300; i += 1) pending.client.sendAudioChunk(block(i));
    const connecting = pending.client.connect();
    token.resolve('t');
    await connecting;
    pending.socket().open();
    const sent = pending.socket().binaries();
    expect(sent).toHaveLength(218);
    expect(sent.reduce((sum, b) => sum + b.byteLength, 0)).toBe(2_092_800);
    expect(new Int16Array(sent[217] as ArrayBuffer)[0]).toBe(217);
    // Later blocks go straight out.
    pending.client.sendAudioChunk(block(999));
    expect(pending.socket().binaries()).toHaveLength(219);
  });
});

describe('close codes', () => {
  const cases: Array<{
    name: string;
    route: 'cloud' | 'own';
    opened: boolean;
    code: number;
    clean: boolean;
    reason?: string;
    expected: Array<[string, unknown?]>;
  }> = [
    { name: 'cloud clean 1000', route: 'cloud', opened: true, code: 1000, clean: true, expected: [] },
    { name: 'own clean 1000', route: 'own', opened: true, code: 1000, clean: true, expected: [] },
    {
      name: 'cloud unclean 1006',
      route: 'cloud',
      opened: true,
      code: 1006,
      clean: false,
      expected: [['error', 'Sonvale Cloud connection closed (1006)']],
    },
    {
      name: 'cloud clean 4000',
      route: 'cloud',
      opened: true,
      code: 4000,
      clean: true,
      expected: [['error', 'Sonvale Cloud connection closed (4000)']],
    },
    { name: 'cloud 4402', route: 'cloud', opened: true, code: 4402, clean: true, expected: [['exhausted']] },
    { name: 'cloud 4503', route: 'cloud', opened: true, code: 4503, clean: true, expected: [['cloudError', 'Paused']] },
    {
      name: 'own unclean 1006',
      route: 'own',
      opened: true,
      code: 1006,
      clean: false,
      expected: [['error', 'Deepgram WebSocket closed 1006']],
    },
    {
      name: 'own 4008 with a reason',
      route: 'own',
      opened: true,
      code: 4008,
      clean: true,
      reason: 'bad model',
      expected: [['error', 'Deepgram WebSocket closed 4008: bad model']],
    },
    { name: 'own 4402 is no credit notice', route: 'own', opened: true, code: 4402, clean: true, expected: [['error', 'Deepgram WebSocket closed 4402']] },
  ];

  it.each(cases)('$name', async ({ route, opened, code, clean, reason, expected }) => {
    const { client, socket, events } = setup({ provider: route, apiKey: 'k' });
    await client.connect();
    if (opened) socket().open();
    events.length = 0;
    socket().serverClose(code, clean, reason);
    await flush();
    expect(events).toEqual([...expected, ['disconnected']]);
    expect(client.isConnected()).toBe(false);
  });

  it('reports exhaustion once when a notice comes before the 4402 close', async () => {
    const { client, socket, events } = setup({ provider: 'cloud' });
    await client.connect();
    socket().open();
    socket().message({ type: 'SonvaleCredits', event: 'exhausted' });
    socket().message({ type: 'SonvaleCredits', event: 'exhausted' });
    socket().message({ type: 'SonvaleCredits', event: 'paused' });
    socket().serverClose(4503);
    socket().serverClose(4402);
    expect(events.filter(([name]) => name === 'exhausted')).toHaveLength(1);
    expect(events.filter(([name]) => name === 'cloudError')).toEqual([['cloudError', 'Paused']]);
  });

  it('says nothing on a socket error of the cloud route, and names it on the own route', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const cloud = setup({ provider: 'cloud' });
    await cloud.client.connect();
    cloud.socket().onerror?.({});
    expect(cloud.events).toEqual([]);
    const own = setup({ provider: 'own', apiKey: 'k' });
    await own.client.connect();
    own.socket().onerror?.({});
    expect(own.events).toEqual([['error', 'Deepgram WebSocket error']]);
  });
});

describe('a cloud socket that never opened', () => {
  const cases: Array<{ name: string; services: Partial<LiveClientServices>; expected: [string, unknown?] }> = [
    {
      name: 'the preflight now refuses',
      services: {
        preflight: (() => {
          let calls = 0;
          return async () => {
            calls += 1;
            if (calls > 1) throw { kind: 'Unauthorized' };
          };
        })(),
      },
      expected: ['cloudError', 'Unauthorized'],
    },
    { name: 'the service is paused', services: { credits: async () => credits(5000, true) }, expected: ['cloudError', 'Paused'] },
    { name: 'no balance left', services: { credits: async () => credits(0) }, expected: ['exhausted'] },
    {
      name: 'the credits call fails for another reason',
      services: { credits: async () => Promise.reject({ kind: 'Network' }) },
      expected: ['error', 'Sonvale Cloud connection failed (1006)'],
    },
    { name: 'nothing found', services: {}, expected: ['error', 'Sonvale Cloud connection failed (1006)'] },
  ];

  it.each(cases)('is diagnosed: $name', async ({ services, expected }) => {
    const { client, socket, events } = setup({ provider: 'cloud' }, services);
    await client.connect();
    socket().serverClose(1006, false);
    await flush();
    expect(events).toEqual([['disconnected'], expected]);
  });
});

describe('connecting on the cloud route', () => {
  it('turns a refused token or preflight into a credits report or a cloud error', async () => {
    const noCredits = setup({ provider: 'cloud' }, { preflight: async () => Promise.reject({ kind: 'NoCredits' }) });
    await noCredits.client.connect();
    expect(noCredits.events).toEqual([['exhausted']]);
    expect(noCredits.sockets).toEqual([]);
    const refused = setup({ provider: 'cloud' }, { deviceToken: async () => Promise.reject('boom') });
    await refused.client.connect();
    expect(refused.events).toEqual([['cloudError', 'Server']]);
  });

  it('opens nothing when stopped while the token is on its way', async () => {
    const token = deferred<string>();
    const { client, sockets, events, services } = setup({ provider: 'cloud' }, { deviceToken: () => token.promise });
    const connecting = client.connect();
    await client.disconnect();
    token.resolve('late');
    await connecting;
    expect(services.preflight).not.toHaveBeenCalled();
    expect(sockets).toEqual([]);
    expect(events).toEqual([]);
  });

  it('drops a late refusal too', async () => {
    const preflight = deferred<void>();
    const { client, events } = setup({ provider: 'cloud' }, { preflight: () => preflight.promise });
    const connecting = client.connect();
    await flush();
    await client.disconnect();
    preflight.reject({ kind: 'NoCredits' });
    await connecting;
    expect(events).toEqual([]);
  });
});

describe('keep-alive and the stop', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends KeepAlive every 8 s while open', async () => {
    const { client, socket } = setup({ provider: 'own', apiKey: 'k' });
    await client.connect();
    socket().open();
    vi.advanceTimersByTime(16_000);
    expect(socket().texts()).toEqual([{ type: 'KeepAlive' }, { type: 'KeepAlive' }]);
    socket().serverClose(1000);
    vi.advanceTimersByTime(16_000);
    expect(socket().texts()).toHaveLength(2);
  });

  it('sends CloseStream, still delivers results, and closes no later than 750 ms after', async () => {
    const { client, socket, events } = setup({ provider: 'own', apiKey: 'k' });
    await client.connect();
    socket().open();
    let done = false;
    void client.disconnect().then(() => (done = true));
    expect(socket().texts()).toEqual([{ type: 'CloseStream' }]);
    socket().message(results('last words', true));
    expect(events).toContainEqual(['final', 'last words']);
    vi.advanceTimersByTime(749);
    expect(socket().closeCalls).toBe(0);
    vi.advanceTimersByTime(1);
    expect(socket().closeCalls).toBe(1);
    await vi.runAllTimersAsync();
    expect(done).toBe(true);
    // Nothing more is sent: the keep-alive stopped with the stop.
    vi.advanceTimersByTime(20_000);
    expect(socket().texts()).toEqual([{ type: 'CloseStream' }]);
  });

  it('closes once when the service closes first', async () => {
    const { client, socket, events } = setup({ provider: 'own', apiKey: 'k' });
    await client.connect();
    socket().open();
    const stopped = client.disconnect();
    socket().serverClose(1000);
    await stopped;
    vi.advanceTimersByTime(1000);
    expect(socket().closeCalls).toBe(0);
    expect(events.filter(([name]) => name === 'disconnected')).toHaveLength(1);
  });

  it('closes a socket that is still connecting at once, with no error from its close', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { client, socket, events } = setup({ provider: 'cloud' });
    await client.connect();
    await client.disconnect();
    expect(socket().closeCalls).toBe(1);
    socket().onerror?.({});
    socket().serverClose(1006, false);
    await vi.runAllTimersAsync();
    expect(events).toEqual([['disconnected']]);
    expect(socket().sent).toEqual([]);
  });
});

describe('the on-device route', () => {
  it('reports a missing engine or model and opens nothing', async () => {
    const status = (engineAvailable: boolean, activeModel: string | null) => async (): Promise<LocalSttStatus> => ({
      engineAvailable,
      tier: 'base',
      models: [],
      activeModel,
    });
    const noEngine = setup({ provider: 'local' }, { localStatus: status(false, 'base') });
    await noEngine.client.connect();
    expect(noEngine.events).toEqual([['error', 'This version of Sonvale cannot transcribe on this computer.']]);
    const noModel = setup({ provider: 'local' }, { localStatus: status(true, null) });
    await noModel.client.connect();
    expect(noModel.events).toEqual([['error', 'Download a transcription model first: Settings > Transcription.']]);
    expect(noModel.client.isConnected()).toBe(false);
  });

  it('feeds the buffered audio to the windows, delivers texts as speaker 0, and runs a final pass at stop', async () => {
    const transcribeWindow = vi.fn(async (samples: Int16Array, _language: string) => [
      { start: 0, end: samples.length / 16000, text: ` window of ${samples.length} ` },
    ]);
    const { client, events } = setup({ provider: 'local' }, { transcribeWindow });
    for (let i = 0; i < 20; i += 1) client.sendAudioChunk(block(1000));
    await client.connect();
    expect(client.isConnected()).toBe(true);
    await client.disconnect();
    expect(transcribeWindow).toHaveBeenCalledTimes(1);
    expect(transcribeWindow.mock.calls[0]?.[1]).toBe('es');
    expect(events).toEqual([
      ['connected'],
      ['final', 'window of 32000'],
      ['utterance', { speaker: 0, transcript: 'window of 32000', start: 0, end: 2 }],
      ['disconnected'],
    ]);
  });

  it('counts a window call past 120 s as failed and drops its late answer', async () => {
    vi.useFakeTimers();
    try {
      const late = deferred<[]>();
      const { client, events } = setup({ provider: 'local' }, { transcribeWindow: () => late.promise });
      await client.connect();
      for (let i = 0; i < 60; i += 1) client.sendAudioChunk(block(1000));
      await vi.advanceTimersByTimeAsync(120_000);
      expect(events.at(-1)?.[0]).toBe('error');
      late.resolve([]);
      await vi.runAllTimersAsync();
      expect(events.filter(([name]) => name === 'error')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('drops a status answer that arrives after the stop', async () => {
    const status = deferred<LocalSttStatus>();
    const { client, events } = setup({ provider: 'local' }, { localStatus: () => status.promise });
    const connecting = client.connect();
    await client.disconnect();
    status.resolve({ engineAvailable: true, tier: 'base', models: [], activeModel: 'base' });
    await connecting;
    expect(client.isConnected()).toBe(false);
    expect(events).toEqual([]);
  });
});
