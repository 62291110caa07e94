// The capture lock around start, stop, cancel and retry, over the test bridge:
// what the page sends, in which order, and what it keeps when a step fails.
import { effect, signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Recording } from '../api/recordings';
import { IDLE_STATE, type RecordingState } from '../capture/modes';
import type { StopResult } from '../capture/recordingCapture';
import { installPageBridge, type Reply } from '../../test/fakeBridge';
import { UpdatesController } from '../updates/controller';
import { pageBackend, RecordingController, recordingTitle, type CaptureControl } from './recording';

class FakeCapture implements CaptureControl {
  readonly recordingState = signal<RecordingState>(IDLE_STATE);
  readonly analyserRef = signal<AnalyserNode | null>(null);
  startError: unknown = null;
  session = 'session-1';
  tap: unknown = 'unset';

  async startRecording() {
    if (this.startError) throw this.startError;
    this.recordingState.value = { ...IDLE_STATE, isRecording: true, audioMode: 'both', audioData: new Float32Array(256) };
  }
  async stopRecording(): Promise<StopResult | null> {
    if (!this.recordingState.value.isRecording) return null;
    this.recordingState.value = { ...IDLE_STATE, duration: 12.5 };
    return { sessionId: this.session, duration: 12.5 };
  }
  pauseRecording() {}
  resumeRecording() {}
  setPcmTap(callback: unknown) {
    this.tap = callback;
  }
  teardown() {}
}

const recording = { id: 'r1', title: 't', date: 'd', duration: 12.5, filePath: '/r1.wav', transcription: null, size: 1 };

describe('recording behind the capture lock', () => {
  let refuse: Map<string, unknown>;
  let test: ReturnType<typeof installPageBridge>;
  let capture: FakeCapture;
  let updates: UpdatesController;
  let toasts: Array<[string, string]>;
  let saved: Recording[];
  let saveRecording: boolean;
  let controller: RecordingController;
  let detach: () => void;

  const calls = () =>
    test
      .socket()
      .sentCalls()
      .map((call) => ('args' in call ? `${call.cmd} ${JSON.stringify(call.args)}` : call.cmd))
      .filter((line) => !line.startsWith('updates_get_status'));
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  beforeEach(async () => {
    refuse = new Map();
    test = installPageBridge(({ cmd }): Reply => {
      if (refuse.has(cmd)) {
        const error = refuse.get(cmd);
        refuse.delete(cmd);
        return { err: error };
      }
      if (cmd === 'finalize_recording') return { ok: recording };
      if (cmd === 'updates_get_status') return { err: 'Unknown command: updates_get_status' };
      return { ok: null };
    });
    capture = new FakeCapture();
    updates = new UpdatesController();
    updates.mount();
    toasts = [];
    saved = [];
    saveRecording = true;
    controller = new RecordingController({
      capture,
      lock: updates,
      backend: pageBackend,
      saveRecording: () => saveRecording,
      onSaved: (value) => saved.push(value),
      notify: (message, type) => toasts.push([type, message]),
      now: () => new Date(Date.UTC(2025, 2, 4, 9, 15, 30, 123)),
    });
    detach = controller.attach();
    // The first broadcast of the idle state at attach.
    await settle();
    test.socket().sent.length = 0;
  });

  afterEach(() => {
    detach();
    updates.unmount();
    test.restore();
  });

  const startClean = async () => {
    expect(await controller.start()).toBe(true);
    await settle();
    test.socket().sent.length = 0;
  };

  it('titles a recording from the UTC time', () => {
    expect(recordingTitle(new Date(Date.UTC(2025, 2, 4, 9, 15, 30, 123)))).toBe('grabacion-2025-03-04T09-15-30-123Z');
  });

  it('sets the busy mark before the capture, saves, then publishes idle before clearing it', async () => {
    expect(await controller.start()).toBe(true);
    expect(calls()[0]).toBe('updates_set_capture_busy {"busy":true}');
    expect(toasts).toEqual([['success', 'Recording started']]);
    await settle();
    test.socket().sent.length = 0;

    await controller.stopAndSave();
    await settle();
    const sent = calls();
    const finalize = sent.indexOf(
      'finalize_recording {"sessionId":"session-1","duration":12.5,"title":"grabacion-2025-03-04T09-15-30-123Z","folderId":null}',
    );
    const idle = sent.lastIndexOf('broadcast_recording_state {"state":{"isRecording":false,"isPaused":false,"duration":0}}');
    const clear = sent.indexOf('updates_set_capture_busy {"busy":false}');
    expect(finalize).toBeGreaterThanOrEqual(0);
    expect(finalize).toBeLessThan(idle);
    expect(idle).toBeLessThan(clear);
    expect(saved).toEqual([recording]);
    expect(controller.lockHeld.value).toBe(false);
    expect(updates.canStartCapture()).toBe(true);
    expect(capture.tap).toBeNull();
  });

  it('discards instead of saving when saving is off', async () => {
    saveRecording = false;
    await startClean();
    await controller.stopAndSave();
    expect(calls()).toContain('abort_recording {"sessionId":"session-1"}');
    expect(calls().some((line) => line.startsWith('finalize_recording'))).toBe(false);
    expect(toasts.at(-1)).toEqual(['info', 'Recording discarded']);
    expect(controller.lockHeld.value).toBe(false);
  });

  it('a refused busy mark starts nothing and offers the retry, which frees the lock', async () => {
    refuse.set('updates_set_capture_busy', 'Cannot install while a capture is active or still being saved.');
    expect(await controller.start()).toBe(false);
    expect(capture.recordingState.value.isRecording).toBe(false);
    expect(toasts).toEqual([['error', 'Could not start the recording. Check the audio permissions. If the lock is still active, retry in Settings > About.']]);
    expect(controller.releasePending.value).toBe(true);
    // The unconfirmed mark blocks starts, with the reserve toast since this window holds no lock.
    expect(await controller.start()).toBe(false);
    expect(toasts.at(-1)?.[1]).toMatch(/^Could not reserve the capture/);

    await controller.retryRelease();
    expect(toasts.at(-1)).toEqual(['success', 'Capture lock released']);
    expect(controller.releasePending.value).toBe(false);
    expect(await controller.start()).toBe(true);
  });

  it('a start that fails after the lock was taken releases it in order', async () => {
    capture.startError = new Error('Could not start the recording. no sources');
    expect(await controller.start()).toBe(false);
    await settle();
    const sent = calls();
    expect(sent.slice(0, 3)).toEqual([
      'updates_set_capture_busy {"busy":true}',
      'broadcast_recording_state {"state":{"isRecording":false,"isPaused":false,"duration":0}}',
      'updates_set_capture_busy {"busy":false}',
    ]);
    expect(controller.lockHeld.value).toBe(false);
    expect(controller.releasePending.value).toBe(false);
  });

  it('a failed rollback after a failed start leaves the release pending', async () => {
    capture.startError = new Error('no sources');
    refuse.set('broadcast_recording_state', 'broken');
    expect(await controller.start()).toBe(false);
    expect(controller.releasePending.value).toBe(true);
    expect(controller.lockHeld.value).toBe(true);
  });

  it('a failed save keeps the lock and offers its retry: starts are refused silently until then', async () => {
    await startClean();
    refuse.set('finalize_recording', 'disk full');
    await controller.stopAndSave();
    expect(toasts.at(-1)?.[1]).toMatch(/^Could not complete the save/);
    expect(calls()).not.toContain('updates_set_capture_busy {"busy":false}');
    expect(controller.lockHeld.value).toBe(true);
    // The About section's retry shows for a release, not for a discard: the session's audio stays.
    expect([controller.releasePending.value, controller.abortPending.value]).toEqual([true, false]);
    const count = toasts.length;
    expect(await controller.start()).toBe(false);
    expect(toasts).toHaveLength(count);

    await controller.retryRelease();
    expect(toasts.at(-1)).toEqual(['success', 'Capture lock released']);
    expect(calls().some((line) => line.startsWith('abort_recording'))).toBe(false);
    expect(controller.releasePending.value).toBe(false);
    expect(await controller.start()).toBe(true);
  });

  it('a failed cancel remembers its session; the retry discards it before releasing', async () => {
    await startClean();
    refuse.set('abort_recording', 'busy disk');
    await controller.cancel();
    expect(toasts.at(-1)?.[1]).toMatch(/^Could not complete the cancellation/);
    expect(controller.abortPending.value).toBe(true);
    expect(controller.releasePending.value).toBe(true);
    test.socket().sent.length = 0;

    refuse.set('updates_set_capture_busy', 'refused');
    await controller.retryRelease();
    expect(toasts.at(-1)?.[1]).toMatch(/^The lock is still active/);
    // The discard went through; only the release is left.
    expect(controller.abortPending.value).toBe(false);
    expect(controller.releasePending.value).toBe(true);
    expect(calls()[0]).toBe('abort_recording {"sessionId":"session-1"}');

    test.socket().sent.length = 0;
    await controller.retryRelease();
    expect(calls().some((line) => line.startsWith('abort_recording'))).toBe(false);
    expect(controller.releasePending.value).toBe(false);
  });

  it('a second stop does nothing; losing every source stops and saves', async () => {
    await startClean();
    await Promise.all([controller.stopAndSave(), controller.stopAndSave()]);
    expect(calls().filter((line) => line.startsWith('finalize_recording'))).toHaveLength(1);

    await startClean();
    capture.recordingState.value = { ...capture.recordingState.value, audioMode: 'none', audioWarning: 'gone' };
    for (let i = 0; i < 5; i += 1) await settle();
    expect(calls().filter((line) => line.startsWith('finalize_recording'))).toHaveLength(1);
    expect(controller.lockHeld.value).toBe(false);
  });

  it('answers "global-record-toggle" and broadcasts every tick', async () => {
    test.socket().receive({ event: 'global-record-toggle', payload: null });
    await settle();
    expect(capture.recordingState.value.isRecording).toBe(true);
    test.socket().sent.length = 0;
    capture.recordingState.value = { ...capture.recordingState.value, duration: 0.25 };
    await settle();
    expect(calls()).toEqual(['broadcast_recording_state {"state":{"isRecording":true,"isPaused":false,"duration":0.25}}']);
    test.socket().receive({ event: 'global-record-toggle', payload: null });
    for (let i = 0; i < 5; i += 1) await settle();
    expect(calls().some((line) => line.startsWith('finalize_recording'))).toBe(true);
  });

  it('keeps the state without its clock as one object while only the clock ticks', async () => {
    await startClean();
    const before = controller.status.value;
    let seen = 0;
    const stop = effect(() => {
      void controller.status.value;
      seen += 1;
    });
    capture.recordingState.value = { ...capture.recordingState.value, duration: 0.25 };
    capture.recordingState.value = { ...capture.recordingState.value, duration: 0.5 };
    expect(controller.duration.value).toBe(0.5);
    expect(controller.status.value).toBe(before);
    capture.recordingState.value = { ...capture.recordingState.value, isPaused: true, duration: 0.5 };
    expect(controller.status.value).not.toBe(before);
    expect(controller.status.value.isPaused).toBe(true);
    capture.recordingState.value = { ...capture.recordingState.value, audioWarning: 'System audio not available: x' };
    expect(controller.status.value.audioWarning).toBe('System audio not available: x');
    expect(seen).toBe(3);
    stop();
  });
});
