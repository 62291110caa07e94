import { afterEach, describe, expect, it, vi } from 'vitest';
import type { LocalSttStatus } from '../api/localStt';
import { LiveCaptions, type FrameScheduler, type LiveSettings } from './liveCaptions';
import { FakeLiveSocket } from '../../test/liveFakes';
import type { LiveClientServices } from './liveClient';
import { LOG_LIMIT, TranscriptionLog } from './transcriptionLog';

/** Closing answers at once, as a socket that was still connecting does. */
class Socket extends FakeLiveSocket {
  override send(data: string | ArrayBuffer): void {
    this.sent.push(data);
  }
  override close(): void {
    this.serverClose(1000);
  }
}

/** Frames fire only when the test says so. */
class Frames implements FrameScheduler {
  pending: Array<() => void> = [];
  request(callback: () => void) {
    this.pending.push(callback);
    return () => {
      this.pending = this.pending.filter((c) => c !== callback);
    };
  }
  fire() {
    const due = this.pending;
    this.pending = [];
    for (const callback of due) callback();
  }
}

function setup(settings: Partial<LiveSettings> = {}) {
  const sockets: Socket[] = [];
  const services: LiveClientServices = {
    deviceToken: async () => 'device-secret',
    preflight: async () => undefined,
    credits: async () => Promise.reject({ kind: 'Network' }),
    endpoints: async () => ({ cloudStream: 'wss://c', deepgramStream: 'wss://d', accountPage: 'https://a' }),
    localStatus: async (): Promise<LocalSttStatus> => ({ engineAvailable: true, tier: 'base', models: [], activeModel: 'base' }),
    transcribeWindow: async () => [],
    openSocket: () => {
      const socket = new Socket();
      sockets.push(socket);
      return socket;
    },
  };
  const credits = { markExhausted: vi.fn(), markPaused: vi.fn(), refresh: vi.fn(async () => undefined) };
  const toasts: Array<[string, string, number | undefined]> = [];
  const log = new TranscriptionLog();
  const frames = new Frames();
  const captions = new LiveCaptions({
    settings: () => ({ provider: 'own', deepgramKey: 'dg-secret', language: 'fr', selectedModel: 'nova-2', ...settings }),
    services,
    credits,
    log,
    frames,
    notify: (message, type, duration) => toasts.push([message, type, duration]),
  });
  let tap: ((block: ArrayBuffer) => void) | null = null;
  const start = async () => {
    captions.started((next) => (tap = next));
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
  };
  return { captions, sockets, credits, toasts, log, frames, start, tap: () => tap };
}

afterEach(() => vi.useRealTimers());

describe('LiveCaptions', () => {
  it('without a key on the own route logs the config entry and installs no tap', async () => {
    const { log, sockets, start, tap } = setup({ deepgramKey: '' });
    await start();
    expect(sockets).toEqual([]);
    expect(tap()).toBeNull();
    expect(log.entries.value.map((e) => [e.level, e.phase, e.message])).toEqual([
      ['error', 'config', 'No Deepgram API key configured'],
    ]);
  });

  it('builds the transcript, the speaker blocks and the log from the stream, never logging the key', async () => {
    const { captions, sockets, log, frames, start, tap } = setup();
    await start();
    const socket = sockets[0] as Socket;
    tap()?.(new ArrayBuffer(9600));
    socket.open();
    expect(socket.sent).toHaveLength(1);

    socket.result('hel', false);
    socket.result('hello', false);
    expect(captions.interimTail.value).toBe('');
    expect(frames.pending).toHaveLength(1);
    frames.fire();
    expect(captions.interimTail.value).toBe('hello');

    socket.result('later', false);
    socket.result('Hello there.', true, [
      { word: 'hello', speaker: 0, start: 0, end: 0.3 },
      { word: 'there', speaker: 1, start: 0.4, end: 0.8 },
    ]);
    expect(frames.pending).toHaveLength(0);
    expect(captions.interimTail.value).toBe('');
    socket.result('Bye.', true);
    expect(captions.finalTranscript.value).toBe('Hello there. Bye.');
    expect(captions.liveUtterances.value).toEqual([
      { speaker: 0, start: 0, end: 0.4, text: 'hello' },
      { speaker: 1, start: 0.4, end: 0.8, text: 'there' },
    ]);

    const entries = log.entries.value;
    expect(entries.map((e) => e.phase)).toEqual(['final', 'utterance', 'utterance', 'final', 'connected', 'connecting']);
    expect(entries[0]).toMatchObject({ source: 'streaming', model: 'nova-2', language: 'fr', message: 'Final recibido (4 caracteres)' });
    expect(entries[1]?.message).toBe('SP 1 · 5 characters');
    expect(entries[5]?.details).toBe('Model: nova-2\nLanguage: fr');
    expect(JSON.stringify(entries)).not.toContain('dg-secret');

    captions.ending('stop');
    await expect(captions.finished()).resolves.toEqual({
      transcript: 'Hello there. Bye.',
      utterances: captions.liveUtterances.value,
    });
  });

  it('turns errors, exhaustion and pauses into log entries, toasts and credit marks', async () => {
    const { sockets, credits, toasts, log, start } = setup({ provider: 'cloud' });
    await start();
    const socket = sockets[0] as Socket;
    socket.open();
    socket.onmessage?.({ data: JSON.stringify({ type: 'SonvaleCredits', event: 'paused' }) });
    socket.onmessage?.({ data: JSON.stringify({ type: 'SonvaleCredits', event: 'exhausted' }) });
    socket.readyState = 3;
    socket.onclose?.({ code: 1006, reason: '', wasClean: false });
    expect(credits.markPaused).toHaveBeenCalledTimes(1);
    expect(credits.markExhausted).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual([
      ['Sonvale Cloud is paused for now. Try again later, or use your own keys or this computer.', 'error', 6000],
      ["You're out of cloud credits.", 'error', 6000],
      ['Deepgram live transcription error', 'error', undefined],
    ]);
    const errors = log.entries.value.filter((e) => e.level === 'error');
    expect(errors.map((e) => e.message)).toEqual(['Sonvale Cloud connection closed (1006)', 'Out of cloud credits']);
    expect(errors[0]?.details).toBe('Deepgram live transcription failed while recording.\nSonvale Cloud connection closed (1006)');
  });

  it('refreshes the credits 2 s after a stop on the cloud route, not after a cancel', async () => {
    vi.useFakeTimers();
    const cloud = setup({ provider: 'cloud' });
    cloud.captions.started(() => {});
    cloud.captions.ending('cancel');
    await vi.advanceTimersByTimeAsync(5000);
    expect(cloud.credits.refresh).not.toHaveBeenCalled();
    cloud.captions.started(() => {});
    cloud.captions.ending('stop');
    await vi.advanceTimersByTimeAsync(1999);
    expect(cloud.credits.refresh).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(cloud.credits.refresh).toHaveBeenCalledTimes(1);
  });

  it('starts each recording empty and ignores the previous client', async () => {
    const { captions, sockets, start } = setup();
    await start();
    const first = sockets[0] as Socket;
    first.open();
    first.result('old text', true);
    await start();
    expect(captions.finalTranscript.value).toBe('');
    first.result('stale', true);
    expect(captions.finalTranscript.value).toBe('');
  });

  it("keeps a stopped recording's late final text for its own follow-ups, not the next recording's", async () => {
    const { captions, sockets, start } = setup();
    await start();
    const first = sockets[0] as Socket;
    first.open();
    captions.ending('stop');
    const firstResult = captions.finished();
    await start();
    // Results still arrive between CloseStream and the close.
    first.result('closing words', true, [{ word: 'closing', speaker: 3, start: 1, end: 2 }]);
    first.serverClose(1000);
    expect(captions.finalTranscript.value).toBe('');
    await expect(firstResult).resolves.toEqual({
      transcript: 'closing words',
      utterances: [{ speaker: 3, start: 1, end: 2, text: 'closing' }],
    });
  });
});

describe('TranscriptionLog', () => {
  it('keeps the newest 80 entries, newest first', () => {
    const log = new TranscriptionLog();
    for (let i = 0; i < LOG_LIMIT + 5; i += 1) {
      log.add({ level: 'info', source: 'streaming', model: 'm', language: 'en', phase: 'final', message: `#${i}` });
    }
    expect(log.entries.value).toHaveLength(80);
    expect(log.entries.value[0]?.message).toBe('#84');
    expect(log.entries.value[79]?.message).toBe('#5');
  });
});
