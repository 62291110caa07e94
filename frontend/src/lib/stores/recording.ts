// The main window's recording: starting, stopping, saving and discarding the
// capture behind the capture lock, and what the other screens and the widget
// see of it. The main window owns this state; the widget only receives a
// mirror of it.
//
// Lock protocol: before a capture starts, the page sets the back end's busy
// mark; it clears the mark only once the session was finalised or discarded,
// and always after it published the idle recording state (the back end
// refuses the release while its mirror still shows a capture). A release or a
// save that fails leaves `releasePending` set; a discard that fails also
// remembers its session in `pendingAbortSession`; the settings window's retry
// finishes both.
// While this window holds the lock, further starts are refused silently.

import { computed, effect, signal, untracked, type ReadonlySignal } from '@preact/signals';
import { CaptureApi } from '../api/capture';
import { MirrorApi, type RecordingMirror } from '../api/mirror';
import type { Recording } from '../api/recordings';
import { subscribeEvent, type Unsubscribe } from '../bridge';
import type { RecordingState, RecordingStatus } from '../capture/modes';
import { RecordingCapture, type PcmTap, type StopResult } from '../capture/recordingCapture';
import { liveCaptions, type LiveCaptionsHooks } from '../captions';
import { t } from '../i18n';
import { showNotification, type NotificationType } from '../notifications';
import { settingsStore } from '../settings';
import { updatesController } from '../updates/controller';
import { libraryStore } from './library';

/** What the window needs of the capture controller. */
export interface CaptureControl {
  readonly recordingState: ReadonlySignal<RecordingState>;
  readonly analyserRef: ReadonlySignal<AnalyserNode | null>;
  startRecording(): Promise<void>;
  stopRecording(): Promise<StopResult | null>;
  pauseRecording(): void;
  resumeRecording(): void;
  setPcmTap(callback: PcmTap | null): void;
  teardown(): void;
}

/** What the window needs of the updates controller. */
export interface CaptureLock {
  canStartCapture(): boolean;
  isInstalling(): boolean;
  setCaptureBusy(busy: boolean): Promise<void>;
  refreshInstallAvailability(): Promise<void>;
  readonly state: ReadonlySignal<{ operation: string | null }>;
}

export interface RecordingBackend {
  finalizeRecording(sessionId: string, duration: number, title: string, folderId: string | null): Promise<Recording>;
  abortRecording(sessionId: string): Promise<void>;
  broadcastRecordingState(state: RecordingMirror): Promise<void>;
  onGlobalToggle(callback: () => void): Promise<Unsubscribe>;
}

export interface RecordingControllerOptions {
  capture: CaptureControl;
  lock: CaptureLock;
  backend: RecordingBackend;
  /** `recording.saveRecording` of the settings (absent counts as on). */
  saveRecording: () => boolean;
  /** A saved recording is put first in the window's list and selected. */
  onSaved: (recording: Recording) => void;
  notify?: (message: string, type: NotificationType) => void;
  now?: () => Date;
  /** Live captions: opened once the capture runs, closed when its stop or cancel begins. */
  live?: LiveCaptionsHooks;
}

/** "grabacion-" and the time in ISO 8601 UTC, with ":" and "." made "-". */
export function recordingTitle(at: Date): string {
  return `grabacion-${at.toISOString().replace(/[:.]/g, '-')}`;
}

const IDLE_MIRROR: RecordingMirror = { isRecording: false, isPaused: false, duration: 0 };

function sameApartFromClock(a: RecordingState, b: RecordingState): boolean {
  const keys = Object.keys(b) as (keyof RecordingState)[];
  return Object.keys(a).length === keys.length && keys.every((key) => key === 'duration' || Object.is(a[key], b[key]));
}

export class RecordingController {
  readonly capture: CaptureControl;
  private readonly lock: CaptureLock;
  private readonly backend: RecordingBackend;
  private readonly options: RecordingControllerOptions;
  private readonly notify: (message: string, type: NotificationType) => void;
  private readonly now: () => Date;

  private readonly lockHeldSignal = signal(false);
  private readonly releasePendingSignal = signal(false);
  private readonly abortPendingSignal = signal(false);
  private readonly stoppingSignal = signal(false);
  private pendingAbortSession: string | null = null;
  private stopOverride: (() => void) | null = null;

  /** The busy mark was set by this window for the current capture. */
  readonly lockHeld: ReadonlySignal<boolean> = this.lockHeldSignal;
  readonly releasePending: ReadonlySignal<boolean> = this.releasePendingSignal;
  readonly abortPending: ReadonlySignal<boolean> = this.abortPendingSignal;
  /** A stop or cancel is running. */
  readonly stopping: ReadonlySignal<boolean> = this.stoppingSignal;
  /** The folder the next recording is finalised into. */
  readonly recordFolderId = signal<string | null>(null);

  readonly state: ReadonlySignal<RecordingState>;
  readonly active: ReadonlySignal<boolean>;
  /** The stopwatch's seconds: they change four times a second while recording. */
  readonly duration: ReadonlySignal<number>;
  /**
   * The state without its clock: the same object from one tick to the next,
   * so that views reading it are not drawn again with every tick.
   */
  readonly status: ReadonlySignal<RecordingStatus>;
  /** Starting is refused while an update installs; `attach` keeps this in step with the lock. */
  readonly unavailable = signal(false);
  readonly unavailableReason = signal<string | null>(null);

  constructor(options: RecordingControllerOptions) {
    this.options = options;
    this.capture = options.capture;
    this.lock = options.lock;
    this.backend = options.backend;
    this.notify = options.notify ?? ((message, type) => showNotification(message, type));
    this.now = options.now ?? (() => new Date());
    this.state = this.capture.recordingState;
    this.active = computed(() => this.capture.recordingState.value.isRecording);
    this.duration = computed(() => this.capture.recordingState.value.duration);
    let last: RecordingState | null = null;
    this.status = computed(() => {
      const state = this.capture.recordingState.value;
      if (last === null || !sameApartFromClock(last, state)) last = state;
      return last;
    });
  }

  /**
   * Follows the window's page: broadcasts every change of the recording state
   * for the widget, stops and saves when every source is lost, answers
   * "global-record-toggle", and aborts a capture when the page goes away.
   */
  attach(): () => void {
    const stopUnavailable = effect(() => {
      const installing = this.lock.state.value.operation === 'installing';
      this.unavailable.value = installing;
      this.unavailableReason.value = installing ? t('app.recordingUnavailable') : null;
    });
    let last: RecordingMirror | null = null;
    let sourcesLost = false;
    const stopBroadcast = effect(() => {
      const state = this.capture.recordingState.value;
      const mirror = { isRecording: state.isRecording, isPaused: state.isPaused, duration: state.duration };
      // Once per loss: a capture that starts with a failed queue counts too.
      const lost = state.isRecording && state.audioMode === 'none';
      const newlyLost = lost && !sourcesLost;
      sourcesLost = lost;
      // What follows only reacts: nothing it reads may become a dependency.
      untracked(() => {
        if (
          !last ||
          last.isRecording !== mirror.isRecording ||
          last.isPaused !== mirror.isPaused ||
          last.duration !== mirror.duration
        ) {
          last = mirror;
          this.backend
            .broadcastRecordingState(mirror)
            .then(() => (mirror.isRecording ? undefined : this.lock.refreshInstallAvailability()))
            .catch((error: unknown) => console.debug('[recording] broadcast failed:', error));
        }
        if (newlyLost) {
          this.stopAndSave().catch((error: unknown) =>
            console.error('Could not stop a recording after all audio sources were lost:', error),
          );
        }
      });
    });

    let unsubscribe: Unsubscribe | null = null;
    let attached = true;
    void this.backend
      .onGlobalToggle(() => void this.toggle())
      .then((off) => {
        if (attached) unsubscribe = off;
        else off();
      });

    const onPageHide = () => this.capture.teardown();
    window.addEventListener('pagehide', onPageHide);
    return () => {
      attached = false;
      stopUnavailable();
      stopBroadcast();
      unsubscribe?.();
      window.removeEventListener('pagehide', onPageHide);
    };
  }

  /** Stop-and-save when recording, else a start. */
  async toggle(): Promise<void> {
    if (this.capture.recordingState.value.isRecording) await this.stopAndSave();
    else await this.start();
  }

  /** True when the capture runs. */
  async start(): Promise<boolean> {
    if (!this.lock.canStartCapture()) {
      // In locked idle this window still holds the lock: the retry is what the user needs, not a toast.
      if (!this.lockHeldSignal.value) this.notify(t('app.toast.reserveFailed'), 'error');
      return false;
    }
    try {
      await this.acquire();
    } catch (error) {
      console.warn('[recording] could not reserve the capture:', error);
      this.notify(t('app.toast.startFailed'), 'error');
      return false;
    }
    try {
      await this.capture.startRecording();
    } catch (error) {
      console.warn('[recording] could not start:', error);
      // A start that failed after the lock was taken gives it back in full
      // (idle state first), or leaves the retry offered.
      await this.release().catch((releaseError: unknown) =>
        console.warn('[recording] could not release the capture after a failed start:', releaseError),
      );
      this.notify(t('app.toast.startFailed'), 'error');
      return false;
    }
    this.options.live?.started((tap) => this.capture.setPcmTap(tap));
    this.notify(t('app.toast.recStarted'), 'success');
    return true;
  }

  /** While set, a stop from any control calls it instead of saving (the first-run test call). */
  setStopOverride(override: (() => void) | null): void {
    this.stopOverride = override;
  }

  async stopAndSave(): Promise<void> {
    if (this.stopOverride) {
      this.stopOverride();
      return;
    }
    if (this.stoppingSignal.value) return;
    this.stoppingSignal.value = true;
    let sessionEnded = false;
    try {
      this.capture.setPcmTap(null);
      this.options.live?.ending('stop');
      const stopped = await this.capture.stopRecording();
      if (stopped === null) {
        // Nothing was open to save; the lock must not stay behind.
        sessionEnded = true;
        return;
      }
      const title = recordingTitle(this.now());
      if (this.options.saveRecording()) {
        const recording = await this.backend.finalizeRecording(
          stopped.sessionId,
          stopped.duration,
          title,
          this.recordFolderId.value,
        );
        sessionEnded = true;
        this.options.onSaved(recording);
        this.notify(t('app.toast.recSaved'), 'success');
      } else {
        await this.backend.abortRecording(stopped.sessionId);
        sessionEnded = true;
        this.notify(t('app.toast.recDiscarded'), 'info');
      }
    } catch (error) {
      console.warn('[recording] could not save:', error);
      // The lock stays held so that no second recording starts over this
      // one, but the retry that frees it is offered at once: without it the
      // window could not record again until the program restarts. The
      // session's file stays on disk for the library's repair.
      if (this.lockHeldSignal.value) this.releasePendingSignal.value = true;
      this.notify(t('app.toast.saveFailed'), 'error');
    } finally {
      if (sessionEnded && this.lockHeldSignal.value) {
        await this.release().catch((error: unknown) => {
          console.warn('[recording] could not release the capture after saving:', error);
          this.notify(t('app.toast.releaseFailedAfterSave'), 'error');
        });
      }
      this.stoppingSignal.value = false;
    }
  }

  /** Discards the running recording. */
  async cancel(options: { quiet?: boolean } = {}): Promise<void> {
    if (this.stoppingSignal.value) return;
    this.stoppingSignal.value = true;
    let cancelled = false;
    try {
      this.capture.setPcmTap(null);
      this.options.live?.ending('cancel');
      const stopped = await this.capture.stopRecording();
      if (stopped === null) return;
      this.pendingAbortSession = stopped.sessionId;
      await this.backend.abortRecording(stopped.sessionId);
      this.pendingAbortSession = null;
      this.abortPendingSignal.value = false;
      cancelled = true;
      if (!options.quiet) this.notify(t('app.toast.recCancelled'), 'info');
    } catch (error) {
      console.warn('[recording] could not discard:', error);
      if (this.pendingAbortSession !== null) {
        this.releasePendingSignal.value = true;
        this.abortPendingSignal.value = true;
      }
      this.notify(t('app.toast.cancelFailed'), 'error');
    } finally {
      if (cancelled && this.lockHeldSignal.value) {
        await this.release().catch((error: unknown) => {
          console.warn('[recording] could not release the capture after discarding:', error);
          this.notify(t('app.toast.releaseFailedAfterCancel'), 'error');
        });
      }
      this.stoppingSignal.value = false;
    }
  }

  pause(): void {
    this.capture.pauseRecording();
  }

  resume(): void {
    this.capture.resumeRecording();
  }

  /** The settings window's retry of a release (and of a discard) that failed. */
  async retryRelease(): Promise<void> {
    if (this.capture.recordingState.value.isRecording || this.stoppingSignal.value) return;
    try {
      const sessionId = this.pendingAbortSession;
      if (sessionId !== null) {
        await this.backend.abortRecording(sessionId);
        this.pendingAbortSession = null;
        this.abortPendingSignal.value = false;
      }
      await this.release();
      this.notify(t('app.toast.lockReleased'), 'success');
    } catch (error) {
      console.warn('[recording] the capture lock is still held:', error);
      this.notify(t('app.toast.lockStillActive'), 'error');
    }
  }

  private async acquire(): Promise<void> {
    try {
      await this.lock.setCaptureBusy(true);
    } catch (error) {
      this.releasePendingSignal.value = true;
      throw error;
    }
    this.lockHeldSignal.value = true;
    this.pendingAbortSession = null;
    this.releasePendingSignal.value = false;
    this.abortPendingSignal.value = false;
  }

  private async release(): Promise<void> {
    try {
      await this.backend.broadcastRecordingState(IDLE_MIRROR);
      await this.lock.setCaptureBusy(false);
    } catch (error) {
      this.releasePendingSignal.value = true;
      throw error;
    }
    this.lockHeldSignal.value = false;
    this.pendingAbortSession = null;
    this.releasePendingSignal.value = false;
    this.abortPendingSignal.value = false;
  }
}

export const pageBackend: RecordingBackend = {
  finalizeRecording: (sessionId, duration, title, folderId) =>
    CaptureApi.finalizeRecording(sessionId, duration, title, folderId),
  abortRecording: (sessionId) => CaptureApi.abortRecording(sessionId),
  broadcastRecordingState: (state) => MirrorApi.broadcastRecordingState(state),
  onGlobalToggle: (callback) => subscribeEvent('global-record-toggle', () => callback()),
};

export const recordingController = new RecordingController({
  capture: new RecordingCapture(),
  lock: updatesController,
  backend: pageBackend,
  live: liveCaptions,
  saveRecording: () => settingsStore.saveRecordingEnabled.value,
  onSaved: (recording) => libraryStore.recordingSaved(recording),
});

export const recordingStore = {
  /** A recording is running (paused counts as running). */
  active: recordingController.active,
  /** Starting a recording is refused for now; stopping one never is. */
  unavailable: recordingController.unavailable,
  /** What the start controls say while `unavailable`; null for the default text. */
  unavailableReason: recordingController.unavailableReason,

  /** Starts a recording, or stops and saves the running one. */
  toggle(): void {
    recordingController.toggle().catch((error: unknown) => console.error('[recording] toggle failed:', error));
  },
};
