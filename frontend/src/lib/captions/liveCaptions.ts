// The main window's live captions for the running recording: which route the
// settings choose, what the client's callbacks do (the transcript, the
// speaker blocks, the transcription log, the toasts and the credits), and the
// interim text, drawn at most once per animation frame.
//
// Guarantees:
// - The recording never depends on the captions: nothing here can fail a
//   start or a stop.
// - Each recording gets a client of its own; callbacks of an earlier
//   recording's client change nothing once the next one started.
// - While the document is hidden (animation frames paused) the interim text
//   is flushed by a timer instead.

import { signal, type ReadonlySignal } from '@preact/signals';
import { CloudApi, cloudErrorMessage, type ServiceEndpoints } from '../api/cloud';
import { LocalSttApi } from '../api/localStt';
import type { Utterance } from '../api/recordings';
import type { PcmTap } from '../capture/recordingCapture';
import { t } from '../i18n';
import { showNotification, type NotificationType } from '../notifications';
import { formatClockHms } from '../clock';
import {
  LiveTranscriptionClient,
  type LiveClientOptions,
  type LiveClientServices,
  type LiveProvider,
  type LiveSocket,
} from './liveClient';
import { transcriptionLog, type LogLevel, type LogPhase, type TranscriptionLog } from './transcriptionLog';

export interface LiveSettings {
  provider: LiveProvider;
  /** The Deepgram key in force (trimmed). */
  deepgramKey: string;
  language: string;
  selectedModel: string;
}

export interface LiveCredits {
  markExhausted(): void;
  markPaused(): void;
  refresh(): Promise<void>;
}

export interface FrameScheduler {
  request(callback: () => void): () => void;
}

export interface LiveCaptionsDeps {
  settings: () => LiveSettings;
  services: LiveClientServices;
  credits: LiveCredits;
  log?: TranscriptionLog;
  notify?: (message: string, type: NotificationType, duration?: number) => void;
  frames?: FrameScheduler;
}

/** What the recording controller calls at the start and at the end of a capture. */
export interface LiveCaptionsHooks {
  started(setTap: (tap: PcmTap | null) => void): void;
  ending(kind: 'stop' | 'cancel'): void;
}

export interface LiveResult {
  transcript: string;
  utterances: Utterance[];
}

/** What one recording's captions gathered, kept apart from the next recording's. */
interface Session {
  transcript: string;
  utterances: Utterance[];
}

export const STOP_REFRESH_MS = 2000;
const HIDDEN_FLUSH_MS = 100;

/** Animation frames while the document is shown, a short timer while it is hidden. */
export const pageFrames: FrameScheduler = {
  request(callback) {
    if (typeof document !== 'undefined' && document.hidden) {
      const timer = setTimeout(callback, HIDDEN_FLUSH_MS);
      return () => clearTimeout(timer);
    }
    const frame = requestAnimationFrame(() => callback());
    return () => cancelAnimationFrame(frame);
  },
};

export class LiveCaptions implements LiveCaptionsHooks {
  private readonly finalSignal = signal('');
  private readonly interimSignal = signal('');
  private readonly utterancesSignal = signal<readonly Utterance[]>([]);
  private readonly connectedSignal = signal(false);

  /** The final live segments of the running recording, joined by one blank. */
  readonly finalTranscript: ReadonlySignal<string> = this.finalSignal;
  /** The latest interim text, updated at most once per frame. */
  readonly interimTail: ReadonlySignal<string> = this.interimSignal;
  /** The speaker utterances received live. */
  readonly liveUtterances: ReadonlySignal<readonly Utterance[]> = this.utterancesSignal;
  readonly connected: ReadonlySignal<boolean> = this.connectedSignal;

  private readonly log: TranscriptionLog;
  private readonly notify: (message: string, type: NotificationType, duration?: number) => void;
  private readonly frames: FrameScheduler;
  private client: LiveTranscriptionClient | null = null;
  private generation = 0;
  private interimBuffer = '';
  private cancelFrame: (() => void) | null = null;
  private session: Session = { transcript: '', utterances: [] };
  private lastResult: Promise<LiveResult> = Promise.resolve({ transcript: '', utterances: [] });
  private stopRefresh: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: LiveCaptionsDeps) {
    this.log = deps.log ?? transcriptionLog;
    this.notify = deps.notify ?? ((message, type, duration) => showNotification(message, type, duration));
    this.frames = deps.frames ?? pageFrames;
  }

  started(setTap: (tap: PcmTap | null) => void): void {
    const generation = ++this.generation;
    this.client?.dispose();
    this.client = null;
    this.finalSignal.value = '';
    this.utterancesSignal.value = [];
    this.clearInterim();
    this.connectedSignal.value = false;

    const settings = this.deps.settings();
    const entry = (level: LogLevel, phase: LogPhase, message: string, details?: string) =>
      this.log.add({
        level,
        source: 'streaming',
        model: settings.selectedModel,
        language: settings.language,
        phase,
        message,
        ...(details === undefined ? {} : { details }),
      });

    if (settings.provider === 'own' && !settings.deepgramKey) {
      entry('error', 'config', t('app.log.noKey'), t('app.log.noKeyDetails'));
      return;
    }
    entry(
      'info',
      'connecting',
      t(
        settings.provider === 'cloud'
          ? 'app.log.openingCloud'
          : settings.provider === 'local'
            ? 'app.log.openingLocal'
            : 'app.log.openingDeepgram',
      ),
      t('app.log.openingDetails', { model: settings.selectedModel, language: settings.language }),
    );
    const session: Session = { transcript: '', utterances: [] };
    this.session = session;
    const callbacks = this.callbacks(session, () => generation === this.generation, entry);
    const client = new LiveTranscriptionClient(() => ({ ...this.clientSettings(), ...callbacks }), this.deps.services);
    this.client = client;
    void client.connect();
    setTap((block) => client.sendAudioChunk(block));
  }

  ending(kind: 'stop' | 'cancel'): void {
    const client = this.client;
    const session = this.session;
    this.client = null;
    const done = client ? client.disconnect() : Promise.resolve();
    this.lastResult = done.then(() => ({ transcript: session.transcript, utterances: [...session.utterances] }));
    if (kind === 'stop' && this.deps.settings().provider === 'cloud') {
      if (this.stopRefresh !== null) clearTimeout(this.stopRefresh);
      this.stopRefresh = setTimeout(() => {
        this.stopRefresh = null;
        void this.deps.credits.refresh();
      }, STOP_REFRESH_MS);
    }
  }

  /**
   * The recording's live transcript and utterances once the last text has
   * arrived (the on-device final pass, or the socket's close), for the
   * follow-ups of a saved recording.
   */
  finished(): Promise<LiveResult> {
    return this.lastResult;
  }

  /** The page goes away: the socket is closed and nothing more is reported. */
  dispose(): void {
    this.generation += 1;
    this.client?.dispose();
    this.client = null;
    this.clearInterim();
  }

  private clientSettings(): LiveClientOptions {
    const settings = this.deps.settings();
    return {
      provider: settings.provider,
      apiKey: settings.deepgramKey,
      language: settings.language,
      model: settings.selectedModel,
    };
  }

  private clearInterim(): void {
    this.interimBuffer = '';
    this.cancelFrame?.();
    this.cancelFrame = null;
    this.interimSignal.value = '';
  }

  /**
   * The client's callbacks for one recording. Its transcript keeps growing
   * until its last text arrived; the screens, the log and the toasts follow
   * it only while it is the current recording.
   */
  private callbacks(
    session: Session,
    current: () => boolean,
    entry: (level: LogLevel, phase: LogPhase, message: string, details?: string) => void,
  ): LiveClientOptions {
    const shown = this.shownCallbacks(entry);
    return {
      ...Object.fromEntries(
        Object.entries(shown).map(([name, callback]) => [
          name,
          (...args: unknown[]) => {
            if (current()) (callback as (...a: unknown[]) => void)(...args);
          },
        ]),
      ),
      onFinalTranscript: (text) => {
        session.transcript = session.transcript ? `${session.transcript} ${text}` : text;
        if (current()) shown.onFinalTranscript?.(text);
      },
      onUtterance: (utterance) => {
        session.utterances.push({
          speaker: utterance.speaker,
          start: utterance.start,
          end: utterance.end,
          text: utterance.transcript,
        });
        if (current()) shown.onUtterance?.(utterance);
      },
    };
  }

  private shownCallbacks(
    entry: (level: LogLevel, phase: LogPhase, message: string, details?: string) => void,
  ): LiveClientOptions {
    return {
      onConnected: () => {
        this.connectedSignal.value = true;
        entry('success', 'connected', t('app.log.wsConnected'), t('app.log.wsConnectedDetails'));
      },
      onDisconnected: () => {
        this.connectedSignal.value = false;
        entry('info', 'disconnected', t('app.log.wsClosed'), t('app.log.wsClosedDetails'));
      },
      onInterimTranscript: (text) => {
        this.interimBuffer = text;
        this.cancelFrame ??= this.frames.request(() => {
          this.cancelFrame = null;
          this.interimSignal.value = this.interimBuffer;
        });
      },
      onFinalTranscript: (text) => {
        // Spanish in both languages: this line was always written so.
        entry('info', 'final', `Final recibido (${text.length} caracteres)`, text);
        this.clearInterim();
        const previous = this.finalSignal.peek();
        this.finalSignal.value = previous ? `${previous} ${text}` : text;
      },
      onUtterance: (utterance) => {
        entry(
          'info',
          'utterance',
          t('app.log.utterance', { speaker: utterance.speaker, count: utterance.transcript.length }),
          utterance.transcript,
        );
        this.utterancesSignal.value = [
          ...this.utterancesSignal.peek(),
          { speaker: utterance.speaker, start: utterance.start, end: utterance.end, text: utterance.transcript },
        ];
      },
      onError: (message) => {
        entry('error', 'streaming', message, `Deepgram live transcription failed while recording.\n${message}`);
        this.notify(t('app.toast.liveError'), 'error');
      },
      onCreditsExhausted: () => {
        this.deps.credits.markExhausted();
        entry('error', 'streaming', t('cloud.log.exhaustedTitle'), t('cloud.log.exhaustedDetail'));
        this.notify(t('cloud.error.noCredits'), 'error', 6000);
      },
      onCloudError: (kind) => {
        if (kind === 'Paused') this.deps.credits.markPaused();
        this.notify(cloudErrorMessage({ kind }), 'error', 6000);
      },
      onLocalLagging: () => this.notify(t('local.lagging'), 'warning', 8000),
      onLocalSkipped: (range) =>
        this.notify(t('local.skipped', { from: formatClockHms(range.start), to: formatClockHms(range.end) }), 'warning', 12000),
    };
  }
}

let endpoints: Promise<ServiceEndpoints> | null = null;

/** The page's services: the bridge's wrappers and the browser's WebSocket. */
export const pageLiveServices: LiveClientServices = {
  deviceToken: () => CloudApi.getDeviceToken(),
  preflight: (query) => CloudApi.preflightStream(query),
  credits: () => CloudApi.getCredits(),
  endpoints: () => {
    // The addresses are fixed when the back end starts; a failed read is tried again next time.
    endpoints ??= CloudApi.getServiceEndpoints().catch((error: unknown) => {
      endpoints = null;
      throw error;
    });
    return endpoints;
  },
  localStatus: () => LocalSttApi.status(),
  transcribeWindow: (samples, language) => LocalSttApi.transcribeWindow(samples, language),
  openSocket: (url, protocols) => new WebSocket(url, protocols) as unknown as LiveSocket,
};
