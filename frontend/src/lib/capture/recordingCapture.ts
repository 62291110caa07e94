// The main window's capture: the microphone and the system audio mixed in a
// Web Audio graph at 48 kHz, cut into 100 ms blocks of 16-bit mono PCM by the
// tap worklet and written, one at a time and in order, into the recording
// session the back end keeps open.
//
// Guarantees:
// - Every block the tap produces while recording goes to the session (and,
//   when installed, to the PCM tap) until the stop begins; later ones are
//   dropped. A write that fails, or a back end that falls 32 blocks behind,
//   ends the capture with mode "none" while the session stays open, so the
//   window can still save what reached the file.
// - A start that fails leaves nothing behind: the session is aborted (its
//   file removed) and every source and subscription is released.
// - Events of another system capture (an earlier one, or another window's)
//   never reach the mix: handlers filter by this capture's id.
// - The duration is the stopwatch's, which skips pauses; while paused the
//   context is suspended, so the file gets no audio for that time.

import { signal, type ReadonlySignal } from '@preact/signals';
import { CaptureApi, type CaptureError, type SystemAudioChunk, type SystemAudioStartResult } from '../api/capture';
import type { Unsubscribe } from '../bridge';
import { errorText } from '../errors';
import { t } from '../i18n';
import { IDLE_STATE, initialMode, recomputeMode, type RecordingState } from './modes';
import { CaptureStopwatch, type Clock } from './stopwatch';
import { AudioWriteQueue } from './writeQueue';

export const SAMPLE_RATE = 48000;
export const WRITE_QUEUE_CAPACITY = 32;
export const MIC_DEVICE_KEY = 'sonvale.micDeviceId';
const TICK_MS = 250;
/** How long a new context may take to start running before the start gives up. */
const CONTEXT_START_WAIT_MS = 3000;

export type PcmTap = (block: ArrayBuffer) => void;

/** What the capture needs of the back end; `CaptureApi` in the page. */
export type CaptureBackend = Pick<
  typeof CaptureApi,
  | 'startStreamingRecording'
  | 'writeAudioChunk'
  | 'abortRecording'
  | 'startSystemAudioCapture'
  | 'stopSystemAudioCapture'
  | 'onSystemAudioInfo'
  | 'onSystemAudioChunk'
  | 'onSystemAudioError'
>;

export interface RecordingCaptureOptions {
  api?: CaptureBackend;
  now?: Clock;
}

export interface StopResult {
  sessionId: string;
  duration: number;
}

/** A fresh id for one system capture. */
export function newCaptureId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  return `capture-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function storedMicDeviceId(): string | null {
  try {
    const value = window.localStorage.getItem(MIC_DEVICE_KEY);
    return value ? value : null;
  } catch {
    return null;
  }
}

/**
 * The bytes of a system-audio chunk, cut to whole 16-bit samples, in a buffer
 * of their own (the chunk's bytes are a view into the bridge's frame).
 */
export function chunkBytes(pcm: Uint8Array): Uint8Array {
  return pcm.slice(0, pcm.length - (pcm.length % 2));
}

export class RecordingCapture {
  private readonly api: CaptureBackend;
  private readonly now: Clock | undefined;
  private readonly stateSignal = signal<RecordingState>(IDLE_STATE);
  private readonly analyserSignal = signal<AnalyserNode | null>(null);

  readonly recordingState: ReadonlySignal<RecordingState> = this.stateSignal;
  readonly analyserRef: ReadonlySignal<AnalyserNode | null> = this.analyserSignal;

  private sessionId: string | null = null;
  private queue: AudioWriteQueue | null = null;
  private micStream: MediaStream | null = null;
  private micEndWatchers: Array<{ track: MediaStreamTrack; onEnded: () => void }> = [];
  private context: AudioContext | null = null;
  private tapNode: AudioWorkletNode | null = null;
  private sourcePort: MessagePort | null = null;
  private mixedStream: MediaStream | null = null;
  private captureId: string | null = null;
  private subscriptions: Unsubscribe[] = [];
  private captureFailure: string | null = null;
  private systemFailure: string | null = null;
  private micLive = false;
  private systemLive = false;
  private stopping = false;
  private cleanupInFlight: Promise<void> | null = null;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private stopwatch: CaptureStopwatch;
  private pcmTap: PcmTap | null = null;

  constructor(options: RecordingCaptureOptions = {}) {
    this.api = options.api ?? CaptureApi;
    this.now = options.now;
    this.stopwatch = new CaptureStopwatch(this.now);
  }

  setPcmTap(callback: PcmTap | null): void {
    this.pcmTap = callback;
  }

  async startRecording(): Promise<void> {
    await this.cleanup();
    this.stopping = false;
    this.captureFailure = null;
    this.systemFailure = null;
    try {
      const sessionId = await this.api.startStreamingRecording(SAMPLE_RATE, 1);
      this.sessionId = sessionId;
      const queue = new AudioWriteQueue({
        capacity: WRITE_QUEUE_CAPACITY,
        write: (block) => this.api.writeAudioChunk(sessionId, block),
        onFailure: (error) => this.onQueueFailure(queue, error),
      });
      this.queue = queue;

      const mic = await this.acquireMicrophone();
      this.micStream = mic;
      this.micLive = mic !== null;

      const systemReady = await this.buildGraph(mic, queue);

      let systemStarted = false;
      if (queue.error) {
        await this.cleanup();
      } else if (systemReady) {
        this.captureId = newCaptureId();
        systemStarted = await this.startSystemAudio(this.captureId);
      }

      if (!mic && !systemStarted && !queue.error) {
        throw new Error(this.systemFailure ?? t('ar.noAccess'));
      }

      for (const track of mic?.getTracks() ?? []) {
        const onEnded = () => {
          this.micLive = false;
          this.applyMode(t('ar.micDisconnected'));
        };
        track.addEventListener('ended', onEnded);
        this.micEndWatchers.push({ track, onEnded });
      }

      this.stopwatch = new CaptureStopwatch(this.now);
      this.stopwatch.start();
      const bins = this.analyserSignal.value?.frequencyBinCount ?? 256;
      this.stateSignal.value = {
        isRecording: true,
        isPaused: false,
        duration: 0,
        audioData: new Float32Array(bins),
        ...initialMode(this.facts()),
      };
      this.ticker = setInterval(() => {
        const state = this.stateSignal.value;
        if (!state.isRecording || state.isPaused) return;
        this.stateSignal.value = { ...state, duration: this.stopwatch.elapsedSeconds() };
      }, TICK_MS);
    } catch (error) {
      const sessionId = this.sessionId;
      this.sessionId = null;
      this.queue?.stopAccepting();
      this.queue = null;
      if (sessionId !== null) {
        await this.api
          .abortRecording(sessionId)
          .catch((abortError: unknown) => console.warn('Could not abort the failed recording session:', abortError));
      }
      await this.cleanup();
      this.stateSignal.value = IDLE_STATE;
      throw new Error(t('ar.startFailed', { error: errorText(error) }));
    }
  }

  async stopRecording(): Promise<StopResult | null> {
    if (this.stopping) return null;
    this.stopping = true;
    const sessionId = this.sessionId;
    const duration = this.stopwatch.elapsedSeconds();
    this.sessionId = null;
    const queue = this.queue;
    queue?.stopAccepting();
    await this.cleanup();
    await queue?.drain();
    if (this.queue === queue) this.queue = null;
    this.stateSignal.value = { ...IDLE_STATE, duration };
    return sessionId === null ? null : { sessionId, duration };
  }

  pauseRecording(): void {
    const state = this.stateSignal.value;
    if (!state.isRecording || state.isPaused) return;
    this.context?.suspend().catch((error: unknown) => console.warn('Could not pause the audio context:', error));
    this.stopwatch.pause();
    this.stateSignal.value = { ...state, isPaused: true, duration: this.stopwatch.elapsedSeconds() };
  }

  resumeRecording(): void {
    const state = this.stateSignal.value;
    if (!state.isRecording || !state.isPaused) return;
    this.context?.resume().catch((error: unknown) => console.warn('Could not resume the audio context:', error));
    this.stopwatch.resume();
    this.stateSignal.value = { ...state, isPaused: false };
  }

  /** The window's page is going away: nothing of this capture may outlive it. */
  teardown(): void {
    const sessionId = this.sessionId;
    this.sessionId = null;
    this.queue?.stopAccepting();
    if (sessionId !== null) {
      this.api
        .abortRecording(sessionId)
        .catch((error: unknown) => console.warn('Could not abort recording during unmount:', error));
    }
    this.cleanup().catch((error: unknown) => console.warn('Could not clean up audio during unmount:', error));
  }

  // --- start ----------------------------------------------------------------

  private async acquireMicrophone(): Promise<MediaStream | null> {
    const media = globalThis.navigator?.mediaDevices;
    if (!media?.getUserMedia) {
      console.warn('Microphone capture is unavailable:', 'no media devices');
      return null;
    }
    const audio: MediaTrackConstraints = {
      echoCancellation: false,
      noiseSuppression: true,
      autoGainControl: false,
      sampleRate: SAMPLE_RATE,
      channelCount: 1,
    };
    const deviceId = storedMicDeviceId();
    if (deviceId !== null) {
      try {
        return await media.getUserMedia({ audio: { ...audio, deviceId: { exact: deviceId } }, video: false });
      } catch (error) {
        console.warn(t('ar.selectedMicGone'), error);
      }
    }
    try {
      return await media.getUserMedia({ audio, video: false });
    } catch (error) {
      console.warn('Microphone capture is unavailable:', error);
      return null;
    }
  }

  /** Builds the mix; true when the system-audio input is ready. */
  private async buildGraph(mic: MediaStream | null, queue: AudioWriteQueue): Promise<boolean> {
    const context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
    this.context = context;
    await this.ensureRunning(context);

    const mix = context.createGain();
    mix.gain.value = 1;
    const destination = context.createMediaStreamDestination();
    mix.connect(destination);
    this.mixedStream = destination.stream;
    if (mic) context.createMediaStreamSource(mic).connect(mix);

    let systemReady = false;
    try {
      await context.audioWorklet.addModule('/pcm-source-worklet.js');
      const source = new AudioWorkletNode(context, 'pcm-source-processor', {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      const systemGain = context.createGain();
      systemGain.gain.value = 0.9;
      source.connect(systemGain).connect(mix);
      this.sourcePort = source.port;
      systemReady = true;
    } catch (error) {
      this.systemFailure = t('ar.mixerFailed', { error: errorText(error) });
    }

    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    analyser.smoothingTimeConstant = 0.8;
    mix.connect(analyser);
    this.analyserSignal.value = analyser;

    await context.audioWorklet.addModule('/pcm-tap-worklet.js');
    const tap = new AudioWorkletNode(context, 'pcm-tap-processor', {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      channelCount: 1,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
    });
    mix.connect(tap);
    tap.port.onmessage = (event: MessageEvent<ArrayBuffer>) => {
      const buffer = event.data;
      queue.enqueue(new Uint8Array(buffer.slice(0)));
      this.pcmTap?.(buffer);
    };
    this.tapNode = tap;
    return systemReady;
  }

  // A context made without a user gesture (tray, shortcut, widget) may stay
  // suspended; recording silence would look like success, so it is a failure.
  private async ensureRunning(context: AudioContext): Promise<void> {
    if (context.state === 'running') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const waited = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, CONTEXT_START_WAIT_MS);
    });
    await Promise.race([context.resume().catch(() => undefined), waited]);
    clearTimeout(timer);
    if ((context.state as AudioContextState) !== 'running') {
      throw new Error(`the audio context did not start (${context.state})`);
    }
  }

  private async startSystemAudio(captureId: string): Promise<boolean> {
    const port = this.sourcePort;
    const subscriptions = await Promise.all([
      this.api.onSystemAudioInfo((info: SystemAudioStartResult) => {
        if (info.captureId === this.captureId) console.info(`System audio active through ${info.source}`);
      }),
      this.api.onSystemAudioChunk((chunk: SystemAudioChunk) => {
        if (chunk.captureId !== this.captureId || !port) return;
        const bytes = chunkBytes(chunk.pcm);
        port.postMessage(bytes.buffer, [bytes.buffer]);
      }),
      this.api.onSystemAudioError((failure: CaptureError) => {
        if (failure.captureId !== this.captureId) return;
        this.systemFailure = failure.message;
        this.systemLive = false;
        this.applyMode(failure.message);
      }),
    ]);
    this.subscriptions.push(...subscriptions);
    try {
      await this.api.startSystemAudioCapture(captureId);
      this.systemLive = true;
      return true;
    } catch (error) {
      this.systemFailure = t('ar.systemFailed', { error: errorText(error) });
      return false;
    }
  }

  // --- losses ---------------------------------------------------------------

  private facts() {
    return {
      micLive: this.micLive,
      systemLive: this.systemLive,
      captureFailure: this.captureFailure,
      systemFailure: this.systemFailure,
    };
  }

  private applyMode(message: string | null): void {
    const state = this.stateSignal.value;
    if (!state.isRecording) return;
    this.stateSignal.value = { ...state, ...recomputeMode(this.facts(), message) };
  }

  private onQueueFailure(queue: AudioWriteQueue, error: Error): void {
    if (this.queue !== queue) return;
    this.captureFailure = t('ar.captureStopped', { error: error.message });
    this.pcmTap = null;
    const state = this.stateSignal.value;
    if (state.isRecording) {
      this.stateSignal.value = { ...state, audioMode: 'none', audioWarning: this.captureFailure };
    }
    this.cleanup().catch((cleanupError: unknown) =>
      console.warn('Could not stop audio sources after a capture failure:', cleanupError),
    );
  }

  // --- cleanup --------------------------------------------------------------

  private cleanup(): Promise<void> {
    if (!this.cleanupInFlight) {
      const running = this.runCleanup().finally(() => {
        if (this.cleanupInFlight === running) this.cleanupInFlight = null;
      });
      this.cleanupInFlight = running;
    }
    return this.cleanupInFlight;
  }

  private async runCleanup(): Promise<void> {
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
    for (const { track, onEnded } of this.micEndWatchers) track.removeEventListener('ended', onEnded);
    this.micEndWatchers = [];
    for (const track of this.micStream?.getTracks() ?? []) track.stop();
    for (const track of this.mixedStream?.getTracks() ?? []) track.stop();
    this.micStream = null;
    this.mixedStream = null;
    this.micLive = false;
    this.systemLive = false;
    if (this.tapNode) {
      this.tapNode.port.onmessage = null;
      this.tapNode.disconnect();
      this.tapNode = null;
    }
    this.sourcePort?.close();
    this.sourcePort = null;
    this.analyserSignal.value = null;
    const captureId = this.captureId;
    this.captureId = null;
    await this.api
      .stopSystemAudioCapture(captureId)
      .catch((error: unknown) => console.debug('System audio was already stopped:', error));
    const subscriptions = this.subscriptions;
    this.subscriptions = [];
    for (const unsubscribe of subscriptions) unsubscribe();
    const context = this.context;
    this.context = null;
    if (context && context.state !== 'closed') {
      await context.close().catch((error: unknown) => console.debug('Audio context was already closed:', error));
    }
  }
}
