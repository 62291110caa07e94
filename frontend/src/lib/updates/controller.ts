// The page's side of application updates: the status, a check, an install
// with its progress, and the capture's busy mark that keeps an install away
// from a recording.
//
// Guarantees:
// - The busy flag is set before `updates_set_capture_busy` {busy: true} is
//   sent, and cleared only once the back end accepted {busy: false}: no
//   install can start between the decision to record and the back end's
//   answer, nor while a release is unconfirmed.
// - While an install runs, the busy mark can be neither set nor cleared.
// - Answers that arrive after the window's page went away, or after a newer
//   status request, are dropped.
// - A back end without the status and check commands only makes the panel
//   say so; the busy mark does not depend on them.

import { batch, signal, type ReadonlySignal } from '@preact/signals';
import {
  UpdatesApi,
  type UpdateCheckResult,
  type UpdateProgress,
  type UpdateStatus,
} from '../api/updates';
import type { Unsubscribe } from '../bridge';
import { errorText } from '../errors';
import { t } from '../i18n';

export type UpdatePhase =
  | 'loading'
  | 'idle'
  | 'checking'
  | 'current'
  | 'available'
  | 'downloading'
  | 'verifying'
  | 'installing'
  | 'error';

export interface UpdatesState {
  phase: UpdatePhase;
  status: UpdateStatus | null;
  release: UpdateCheckResult | null;
  progress: UpdateProgress | null;
  error: string | null;
  operation: 'checking' | 'installing' | null;
  captureBusy: boolean;
}

export const INITIAL_UPDATES_STATE: UpdatesState = {
  phase: 'loading',
  status: null,
  release: null,
  progress: null,
  error: null,
  operation: null,
  captureBusy: false,
};

export const INSTALL_IN_PROGRESS = 'An update installation is in progress.';

export type UpdatesBackend = Pick<typeof UpdatesApi, 'getStatus' | 'check' | 'install' | 'setCaptureBusy' | 'subscribeProgress'>;

/** The message shown for a failed update operation. */
export function mapUpdateError(error: unknown): string {
  const text = errorText(error).toLowerCase();
  if (['busy', 'active recording', 'grabación', 'grabacion', 'capture'].some((word) => text.includes(word))) {
    return t('upd.err.recording');
  }
  if (['network', 'connect', 'timeout', 'dns'].some((word) => text.includes(word))) return t('upd.err.network');
  return t('upd.err.default');
}

export class UpdatesController {
  private readonly api: UpdatesBackend;
  private readonly stateSignal = signal<UpdatesState>(INITIAL_UPDATES_STATE);
  readonly state: ReadonlySignal<UpdatesState> = this.stateSignal;

  private installing = false;
  private busy = false;
  private mounted = false;
  private generation = 0;
  private statusSequence = 0;
  private checkInFlight: number | null = null;
  private unsubscribeProgress: Unsubscribe | null = null;

  constructor(api: UpdatesBackend = UpdatesApi) {
    this.api = api;
  }

  /** Subscribes to progress and loads the status; returns the matching teardown. */
  mount(): () => void {
    this.mounted = true;
    const generation = ++this.generation;
    this.api
      .subscribeProgress((progress) => this.onProgress(progress))
      .then((unsubscribe) => {
        if (generation === this.generation && this.mounted) this.unsubscribeProgress = unsubscribe;
        else unsubscribe();
      })
      .catch((error: unknown) => console.warn('[updates] could not follow the progress:', error));
    void this.refreshStatus();
    return () => this.unmount();
  }

  unmount(): void {
    this.mounted = false;
    this.generation += 1;
    this.unsubscribeProgress?.();
    this.unsubscribeProgress = null;
  }

  private patch(change: Partial<UpdatesState>): void {
    this.stateSignal.value = { ...this.stateSignal.value, ...change };
  }

  canStartCapture(): boolean {
    return this.mounted && !this.isInstalling() && !this.busy;
  }

  isInstalling(): boolean {
    return this.installing || this.stateSignal.value.operation === 'installing';
  }

  async refreshStatus(): Promise<void> {
    const generation = this.generation;
    const sequence = ++this.statusSequence;
    this.patch({ phase: 'loading' });
    try {
      const status = await this.api.getStatus();
      if (generation !== this.generation || sequence !== this.statusSequence) return;
      this.patch({ phase: 'idle', status, release: null, progress: null, error: null, operation: null });
    } catch (error) {
      if (generation !== this.generation || sequence !== this.statusSequence) return;
      this.patch({ phase: 'error', error: mapUpdateError(error) });
    }
  }

  async refreshInstallAvailability(): Promise<void> {
    const generation = this.generation;
    const sequence = ++this.statusSequence;
    try {
      const status = await this.api.getStatus();
      if (generation !== this.generation || sequence !== this.statusSequence) return;
      const phase = this.stateSignal.value.phase;
      this.patch({ status, phase: phase === 'loading' ? 'idle' : phase });
    } catch (error) {
      if (generation !== this.generation || sequence !== this.statusSequence) return;
      const status = this.stateSignal.value.status;
      this.patch({ status: status ? { ...status, canInstall: false } : null, error: mapUpdateError(error) });
    }
  }

  async setCaptureBusy(busy: boolean): Promise<void> {
    if (this.isInstalling()) throw new Error(INSTALL_IN_PROGRESS);
    if (busy) {
      this.statusSequence += 1;
      this.busy = true;
      this.patch({ captureBusy: true });
      await this.api.setCaptureBusy(true);
      return;
    }
    await this.api.setCaptureBusy(false);
    this.busy = false;
    this.patch({ captureBusy: false });
    await this.refreshInstallAvailability().catch(() => undefined);
  }

  async checkForUpdates(): Promise<void> {
    const current = this.stateSignal.value;
    if (current.status === null || this.checkInFlight !== null || this.isInstalling()) return;
    const generation = this.generation;
    const checkId = ++this.statusSequence;
    this.checkInFlight = checkId;
    this.patch({ phase: 'checking', release: null, progress: null, error: null, operation: 'checking' });
    try {
      const release = await this.api.check();
      const status = await this.api.getStatus();
      if (generation !== this.generation) return;
      batch(() => {
        if (checkId === this.statusSequence) this.patch({ status });
        this.patch({ phase: release.available ? 'available' : 'current', release, operation: null });
      });
    } catch (error) {
      if (generation !== this.generation) return;
      this.patch({ phase: 'error', error: mapUpdateError(error), release: null, progress: null, operation: null });
    } finally {
      if (this.checkInFlight === checkId) this.checkInFlight = null;
    }
  }

  canInstall(): boolean {
    const state = this.stateSignal.value;
    return (
      !this.isInstalling() &&
      !this.busy &&
      !state.captureBusy &&
      state.phase === 'available' &&
      state.status?.canInstall === true &&
      state.release?.available === true
    );
  }

  async install(): Promise<void> {
    if (!this.canInstall()) return;
    this.installing = true;
    this.patch({ phase: 'downloading', progress: null, operation: 'installing', error: null });
    try {
      await this.api.install();
    } catch (error) {
      this.installing = false;
      if (!this.mounted) return;
      this.patch({ phase: 'error', error: mapUpdateError(error), operation: null });
    }
  }

  private onProgress(progress: UpdateProgress): void {
    if (!this.installing) return;
    this.patch({ phase: progress.phase, progress });
  }
}

/** The main window's controller. */
export const updatesController = new UpdatesController();
