// The live-caption client of a recording: Deepgram's streaming protocol over
// a WebSocket opened by the page (the user's own key, or the maker's cloud
// with the device token), or windows transcribed on this computer.
//
// Guarantees:
// - Credentials travel only as the second WebSocket sub-protocol; they never
//   appear in an address, a log line or a callback's text.
// - Every connect takes an attempt number; a token, preflight, status or
//   address answer for an outdated attempt is dropped, so a disconnect while
//   connecting opens nothing. There is no reconnection.
// - Blocks sent before the socket opens wait in a buffer of at most 2 MiB
//   that keeps the oldest audio; they go out first, in order, on open.
// - Credit notices and close codes are reported at most once per socket.
// - Options are read again at every event, so the latest callbacks apply.

import type { CloudError, CloudErrorKind, Credits, ServiceEndpoints } from '../api/cloud';
import type { LocalSttStatus, Segment } from '../api/localStt';
import { t } from '../i18n';
import { errorText } from '../errors';
import { isLocalError, localErrorMessage } from './format';
import { LocalWindowTranscriber } from './localWindow';

export type LiveProvider = 'cloud' | 'local' | 'own';

export interface LiveUtterance {
  speaker: number;
  transcript: string;
  start: number;
  end: number;
}

export interface LiveClientOptions {
  provider?: LiveProvider;
  /** The user's Deepgram key, already chosen and trimmed. */
  apiKey?: string;
  language?: string;
  model?: string;
  onConnected?: () => void;
  onDisconnected?: () => void;
  onInterimTranscript?: (text: string) => void;
  onFinalTranscript?: (text: string) => void;
  onUtterance?: (utterance: LiveUtterance) => void;
  onError?: (message: string) => void;
  onCreditsExhausted?: () => void;
  onCloudError?: (kind: CloudErrorKind) => void;
  onLocalLagging?: () => void;
  onLocalSkipped?: (range: { start: number; end: number }) => void;
}

/** What a socket must offer; the browser's WebSocket does. */
export interface LiveSocket {
  readonly readyState: number;
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string | ArrayBuffer): void;
  close(): void;
}

/** Rejections are cloud errors ({kind, detail?}), as the page's wrappers give them. */
export interface LiveClientServices {
  deviceToken(): Promise<string>;
  preflight(query: Record<string, string>): Promise<void>;
  credits(): Promise<Credits>;
  endpoints(): Promise<ServiceEndpoints>;
  localStatus(): Promise<LocalSttStatus>;
  transcribeWindow(samples: Int16Array, language: string): Promise<Segment[]>;
  openSocket(url: string, protocols: string[]): LiveSocket;
}

const OPEN = 1;
export const PRE_OPEN_LIMIT = 2 * 1024 * 1024;
export const KEEP_ALIVE_MS = 8000;
export const CLOSE_GRACE_MS = 750;
/** A window call slower than this counts as failed: captions must not end silently. */
export const WINDOW_CALL_LIMIT_MS = 120_000;

/** The stream's query, in the order the services expect; the preflight gets the same map. */
export function streamQuery(model?: string, language?: string): Record<string, string> {
  return {
    encoding: 'linear16',
    sample_rate: '48000',
    channels: '1',
    model: model || 'nova-3',
    language: language || 'en',
    diarize: 'true',
    smart_format: 'true',
    interim_results: 'true',
    utterance_end_ms: '1000',
    endpointing: '300',
    vad_events: 'true',
    punctuate: 'true',
    no_delay: 'true',
  };
}

export function streamUrl(base: string, path: string, query: Record<string, string>): string {
  return `${base.replace(/\/+$/, '')}${path}?${new URLSearchParams(query).toString()}`;
}

interface Word {
  word?: unknown;
  speaker?: unknown;
  start?: unknown;
  end?: unknown;
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** A final result's words cut into utterances wherever the speaker changes. */
export function splitUtterances(words: readonly Word[]): LiveUtterance[] {
  const first = words[0];
  if (!first) return [];
  const out: LiveUtterance[] = [];
  let speaker = num(first.speaker);
  let start = num(first.start);
  let run: string[] = [];
  for (const word of words) {
    const wordSpeaker = num(word.speaker);
    if (wordSpeaker !== speaker && run.length > 0) {
      out.push({ speaker, transcript: run.join(' '), start, end: num(word.start) });
      speaker = wordSpeaker;
      start = num(word.start);
      run = [];
    }
    run.push(typeof word.word === 'string' ? word.word : '');
  }
  out.push({ speaker, transcript: run.join(' '), start, end: num(words[words.length - 1]?.end) });
  return out;
}

function kindOf(error: unknown): CloudErrorKind {
  const kind = (error as Partial<CloudError> | null)?.kind;
  return typeof kind === 'string' ? kind : 'Server';
}

/** Resolves like `promise`, or rejects once `ms` passed; the late answer is then dropped. */
function withLimit<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

interface SocketState {
  socket: LiveSocket;
  route: 'cloud' | 'own';
  opened: boolean;
  /** Closed by the page before it opened: its close says nothing. */
  abandoned: boolean;
  exhaustedReported: boolean;
  pausedReported: boolean;
}

export class LiveTranscriptionClient {
  private current: SocketState | null = null;
  private transcriber: LocalWindowTranscriber | null = null;
  private connected = false;
  private buffer: ArrayBuffer[] = [];
  private bufferedBytes = 0;
  private keepAlive: ReturnType<typeof setInterval> | null = null;
  private attempt = 0;
  private disposed = false;

  constructor(
    private readonly options: () => LiveClientOptions,
    private readonly services: LiveClientServices,
  ) {}

  isConnected(): boolean {
    return this.connected;
  }

  async connect(): Promise<void> {
    if (this.current && this.current.socket.readyState === OPEN) return;
    const attempt = ++this.attempt;
    const current = () => attempt === this.attempt;
    const options = this.options();
    const provider = options.provider ?? 'own';

    if (provider === 'local') {
      let status: LocalSttStatus;
      try {
        status = await this.services.localStatus();
      } catch (error) {
        if (current()) this.options().onError?.(errorText(error));
        return;
      }
      if (!current()) return;
      if (!status.engineAvailable) return this.options().onError?.(t('local.error.noEngine'));
      if (!status.activeModel) return this.options().onError?.(t('local.error.noModel'));
      this.startLocal(options.language || 'en');
      return;
    }

    const query = streamQuery(options.model, options.language);
    if (provider === 'cloud') {
      let token: string;
      let endpoints: ServiceEndpoints;
      try {
        token = await this.services.deviceToken();
        if (!current()) return;
        await this.services.preflight(query);
        if (!current()) return;
        endpoints = await this.services.endpoints();
      } catch (error) {
        if (!current()) return;
        const kind = kindOf(error);
        if (kind === 'NoCredits') this.options().onCreditsExhausted?.();
        else this.options().onCloudError?.(kind);
        return;
      }
      if (!current()) return;
      this.open('cloud', streamUrl(endpoints.cloudStream, '/v1/stt/stream', query), token ?? '', query);
      return;
    }

    if (!options.apiKey) {
      console.warn('[Deepgram] connect() called but apiKey is empty');
      return;
    }
    let endpoints: ServiceEndpoints;
    try {
      endpoints = await this.services.endpoints();
    } catch (error) {
      if (current()) this.options().onError?.(errorText(error));
      return;
    }
    if (!current()) return;
    this.open('own', streamUrl(endpoints.deepgramStream, '/v1/listen', query), options.apiKey, query);
  }

  sendAudioChunk(block: ArrayBuffer): void {
    if (this.transcriber) {
      this.transcriber.push(block);
      return;
    }
    const state = this.current;
    if (state && state.socket.readyState === OPEN) {
      state.socket.send(block);
      return;
    }
    if (this.bufferedBytes + block.byteLength > PRE_OPEN_LIMIT) return;
    this.buffer.push(block);
    this.bufferedBytes += block.byteLength;
  }

  /** Resolves once the last text was delivered (the local final pass, or the socket's close). */
  disconnect(): Promise<void> {
    this.attempt += 1;
    const transcriber = this.transcriber;
    if (transcriber) {
      this.transcriber = null;
      this.connected = false;
      this.clearBuffer();
      return transcriber
        .stop()
        .catch(() => undefined)
        .then(() => this.options().onDisconnected?.());
    }
    this.stopKeepAlive();
    const state = this.current;
    this.current = null;
    this.clearBuffer();
    if (!state) return Promise.resolve();
    if (state.socket.readyState !== OPEN) {
      state.abandoned = true;
      state.socket.close();
      return Promise.resolve();
    }
    return new Promise<void>((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        if (state.socket.readyState <= OPEN) state.socket.close();
        resolve();
      };
      const timer = setTimeout(finish, CLOSE_GRACE_MS);
      const onclose = state.socket.onclose;
      state.socket.onclose = (event) => {
        onclose?.(event);
        finish();
      };
      state.socket.send(JSON.stringify({ type: 'CloseStream' }));
    });
  }

  /** The page goes away: nothing more is sent or reported. */
  dispose(): void {
    this.disposed = true;
    this.attempt += 1;
    this.stopKeepAlive();
    const state = this.current;
    this.current = null;
    this.transcriber = null;
    this.clearBuffer();
    if (state) {
      state.abandoned = true;
      state.socket.close();
    }
  }

  private clearBuffer(): void {
    this.buffer = [];
    this.bufferedBytes = 0;
  }

  private stopKeepAlive(): void {
    if (this.keepAlive !== null) clearInterval(this.keepAlive);
    this.keepAlive = null;
  }

  private startLocal(language: string): void {
    const transcriber = new LocalWindowTranscriber({
      language,
      transcribe: (samples, lang) =>
        withLimit(this.services.transcribeWindow(samples, lang), WINDOW_CALL_LIMIT_MS, t('local.error.timeout')),
      onText: (text) => {
        // Texts of the final pass arrive after the transcriber was let go; they still count.
        if (this.disposed) return;
        const options = this.options();
        options.onFinalTranscript?.(text.text);
        options.onUtterance?.({ speaker: 0, transcript: text.text, start: text.start, end: text.end });
      },
      onError: (error) => {
        this.options().onError?.(isLocalError(error) ? localErrorMessage(error) : errorText(error));
      },
      onLagging: () => this.options().onLocalLagging?.(),
      onSkipped: (range) => this.options().onLocalSkipped?.(range),
    });
    this.transcriber = transcriber;
    this.connected = true;
    for (const block of this.buffer) transcriber.push(block);
    this.clearBuffer();
    this.options().onConnected?.();
  }

  private open(route: 'cloud' | 'own', url: string, credential: string, query: Record<string, string>): void {
    const options = this.options();
    console.info('[Deepgram] Opening WebSocket...', { provider: route, model: options.model || 'nova-3', language: options.language || 'en' });
    let socket: LiveSocket;
    try {
      socket = this.services.openSocket(url, ['token', credential]);
    } catch {
      // The browser refuses some addresses and sub-protocols outright; its text
      // may quote the credential, so it is not passed on.
      this.options().onError?.(route === 'cloud' ? t('cloud.error.connectFailedShort') : 'Deepgram WebSocket error');
      return;
    }
    socket.binaryType = 'arraybuffer';
    const state: SocketState = {
      socket,
      route,
      opened: false,
      abandoned: false,
      exhaustedReported: false,
      pausedReported: false,
    };
    this.current = state;
    const attempt = this.attempt;

    socket.onopen = () => {
      state.opened = true;
      if (this.current !== state) return;
      this.connected = true;
      console.info('[Deepgram] WebSocket OPEN — flushing', this.buffer.length, 'blocks,', this.bufferedBytes, 'bytes');
      for (const block of this.buffer) socket.send(block);
      this.clearBuffer();
      this.options().onConnected?.();
      this.stopKeepAlive();
      this.keepAlive = setInterval(() => {
        if (socket.readyState === OPEN) socket.send(JSON.stringify({ type: 'KeepAlive' }));
      }, KEEP_ALIVE_MS);
    };

    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let message: unknown;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (typeof message !== 'object' || message === null) return;
      const record = message as Record<string, unknown>;
      if (route === 'cloud' && record.type === 'SonvaleCredits') {
        if (record.event === 'exhausted') this.reportExhausted(state);
        else if (record.event === 'paused') this.reportPaused(state);
        return;
      }
      this.handleResults(record);
    };

    socket.onerror = () => {
      console.warn('[Deepgram] WebSocket error event:', { provider: route });
      if (state.abandoned) return;
      if (route === 'own') this.options().onError?.('Deepgram WebSocket error');
    };

    socket.onclose = (event) => {
      console.info('[Deepgram] WebSocket CLOSED', { code: event.code, reason: event.reason, clean: event.wasClean });
      if (this.current === state || this.current === null) {
        this.connected = false;
        this.stopKeepAlive();
      }
      if (this.current === state) this.current = null;
      const options = this.options();
      if (!state.abandoned) {
        if (route === 'cloud') {
          if (event.code === 4402) this.reportExhausted(state);
          else if (event.code === 4503) this.reportPaused(state);
          else if (!state.opened) void this.diagnose(event.code, query, attempt);
          else if (!event.wasClean || event.code >= 4000) {
            options.onError?.(t('cloud.error.connectionClosed', { code: event.code }));
          }
        } else if (!event.wasClean || event.code >= 4000) {
          options.onError?.(`Deepgram WebSocket closed ${event.code}${event.reason ? `: ${event.reason}` : ''}`);
        }
      }
      options.onDisconnected?.();
    };
  }

  private reportExhausted(state: SocketState): void {
    if (state.exhaustedReported) return;
    state.exhaustedReported = true;
    this.options().onCreditsExhausted?.();
  }

  private reportPaused(state: SocketState): void {
    if (state.pausedReported) return;
    state.pausedReported = true;
    this.options().onCloudError?.('Paused');
  }

  private handleResults(message: Record<string, unknown>): void {
    if (message.type !== 'Results') return;
    const channel = message.channel as { alternatives?: unknown } | undefined;
    const alternatives = Array.isArray(channel?.alternatives) ? channel.alternatives : [];
    const alternative = alternatives[0] as { transcript?: unknown; words?: unknown } | undefined;
    if (!alternative) return;
    const transcript = typeof alternative.transcript === 'string' ? alternative.transcript : '';
    if (transcript === '') return;
    const options = this.options();
    if (message.is_final !== true) {
      options.onInterimTranscript?.(transcript);
      return;
    }
    options.onFinalTranscript?.(transcript);
    const words = Array.isArray(alternative.words) ? (alternative.words as Word[]) : [];
    if (words.length === 0 || !options.onUtterance) return;
    for (const utterance of splitUtterances(words)) options.onUtterance(utterance);
  }

  /** Why a cloud socket closed before it opened: the service's own answer, else the close code. */
  private async diagnose(code: number, query: Record<string, string>, attempt: number): Promise<void> {
    let kind: CloudErrorKind | null = null;
    try {
      try {
        await this.services.preflight(query);
        try {
          const credits = await this.services.credits();
          if (credits.cloud_paused) kind = 'Paused';
          else if (credits.balance_mc <= 0) kind = 'NoCredits';
        } catch (error) {
          const creditsKind = kindOf(error);
          if (creditsKind === 'Unauthorized' || creditsKind === 'NoCredits' || creditsKind === 'Paused') kind = creditsKind;
        }
      } catch (error) {
        kind = kindOf(error);
      }
    } catch {
      if (attempt === this.attempt) this.options().onError?.(t('cloud.error.connectFailedShort'));
      return;
    }
    if (attempt !== this.attempt) return;
    const options = this.options();
    if (kind === 'NoCredits') options.onCreditsExhausted?.();
    else if (kind) options.onCloudError?.(kind);
    else options.onError?.(t('cloud.error.connectFailed', { code }));
  }
}
