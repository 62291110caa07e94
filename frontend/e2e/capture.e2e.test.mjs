// Recording from the main window in a real browser against `sonvale --headless`:
// Chromium's fake microphone plays one tone, `pacat` plays another into the
// private PulseAudio server's null sink (the computer's audio), and a proxy on
// the page's `/bridge` logs every call and can answer one itself.
//
//   scripts/pulse-test-env.sh run env SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  BIN,
  fakeMicrophoneArgs,
  openSuite,
  playSystemTone,
  proxyBridge,
  retryCaptureRelease,
  tonePcm,
  writeWav,
} from './support.mjs';

const MIC_HZ = 440;
const SYSTEM_HZ = 1000;
const BLOCK_BYTES = 9600;

/** The share of the signal's energy at one frequency (Goertzel over the whole file). */
function energyShare(samples, frequency, rate = 48000) {
  const coefficient = 2 * Math.cos((2 * Math.PI * frequency) / rate);
  let s1 = 0;
  let s2 = 0;
  let total = 0;
  for (const x of samples) {
    const s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += x * x;
  }
  const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return total === 0 ? 0 : (2 * power) / (samples.length * total);
}

async function readWav(path) {
  const bytes = await readFile(path);
  assert.equal(bytes.toString('ascii', 36, 40), 'data');
  const dataSize = bytes.readUInt32LE(40);
  assert.equal(dataSize, bytes.length - 44, 'the header counts every byte of the file');
  const samples = new Float64Array(dataSize / 2);
  for (let i = 0; i < samples.length; i += 1) samples[i] = bytes.readInt16LE(44 + i * 2) / 32768;
  return { dataSize, samples };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('recording from the page', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let root;
  let first;
  let stopTone = () => {};
  let pageErrors;

  before(async () => {
    // The computer's audio comes from the private server; without it this suite cannot run.
    assert.ok(process.env.PULSE_SERVER, 'PULSE_SERVER is not set: run the browser tests under scripts/pulse-test-env.sh run');
    suite = await openSuite('capture', async (folder) => {
      const micWav = join(folder, 'mic.wav');
      await writeWav(micWav, tonePcm(MIC_HZ, 10));
      // Captions through an own key that is not set: none are opened, and no
      // notice of the unreachable cloud covers the dock.
      return { settings: { transcription: { provider: 'own' } }, browserArgs: fakeMicrophoneArgs(micWav) };
    });
    ({ root, first, pageErrors } = suite);
    stopTone = playSystemTone(SYSTEM_HZ, 600);
  });

  after(async () => {
    stopTone();
    await suite?.close();
  });

  // Its own opener: a page may be given no microphone before its scripts run.
  async function openMain(answer, { noMicrophone = false } = {}) {
    const page = await suite.context.newPage();
    if (noMicrophone) {
      await page.addInitScript(() => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      });
    }
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    // DEBUG_CAPTURE=1 shows the page's console lines.
    if (process.env.DEBUG_CAPTURE) page.on('console', (m) => console.log('PAGE', m.type(), m.text()));
    const bridge = await proxyBridge(page, answer);
    await page.goto(`${suite.origin}/`);
    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    return { page, bridge };
  }

  const dock = (page) => page.locator('[data-testid="capture-dock"]');
  const toast = (page, text) => page.locator('.toast', { hasText: text });

  async function record(page, ms) {
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
    await sleep(ms);
  }

  async function finish(page) {
    await dock(page).getByRole('button', { name: 'Finish and save' }).click();
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Ready to record' }).waitFor();
  }

  /** Resolves with the finalised recording once the page has released the lock. */
  async function savedRecording(page, bridge) {
    await toast(page, 'Recording saved').waitFor();
    const replies = bridge.replies('finalize_recording');
    assert.equal(replies.length, 1);
    assert.equal(replies[0].err, undefined);
    return replies[0].ok;
  }

  const writtenBlocks = (bridge) => bridge.replies('write_audio_chunk').filter((reply) => reply.err === undefined).length;

  /** Waits for the back end to accept the clearing of the busy mark. */
  async function waitForRelease(bridge) {
    for (let i = 0; i < 100; i += 1) {
      const last = bridge.calls('updates_set_capture_busy').at(-1);
      const accepted = bridge.replies('updates_set_capture_busy').some((r) => r.id === last?.id && r.err === undefined);
      if (last?.args.busy === false && accepted) return;
      await sleep(50);
    }
    assert.fail('the capture lock was not released');
  }

  it('records both sources into a WAV that holds exactly the blocks sent, behind the busy mark', async () => {
    const { page, bridge } = await openMain();
    await record(page, 2500);
    assert.equal(await dock(page).locator('[data-testid="dock-sources"]').getAttribute('data-mode'), 'both');
    assert.match(await dock(page).locator('[data-testid="dock-elapsed"]').textContent(), /^0:0[2-3]$/);
    await finish(page);
    const recording = await savedRecording(page, bridge);
    await waitForRelease(bridge);

    const names = bridge.log.filter((entry) => entry.dir === 'call').map((entry) => entry.cmd);
    const busyOn = names.indexOf('updates_set_capture_busy');
    assert.ok(busyOn >= 0 && busyOn < names.indexOf('start_recording_stream'), 'the busy mark comes first');
    assert.deepEqual(bridge.calls('start_recording_stream')[0].args, { sampleRate: 48000, channels: 1 });
    const lastIdle = names.lastIndexOf('broadcast_recording_state');
    assert.ok(lastIdle < names.lastIndexOf('updates_set_capture_busy'), 'idle is published before the mark is cleared');
    const ticks = bridge.calls('broadcast_recording_state').filter((call) => call.args.state.isRecording);
    assert.ok(ticks.length >= 8, `the widget mirror follows every tick (${ticks.length} broadcasts)`);

    const writes = bridge.calls('write_audio_chunk');
    assert.ok(writes.every((call) => call.body.length === BLOCK_BYTES && call.headers['x-session-id'] === recording.id));
    assert.ok(writes.length >= 20, `${writes.length} blocks for 2.5 s`);
    const { dataSize, samples } = await readWav(recording.filePath);
    assert.equal(dataSize, writtenBlocks(bridge) * BLOCK_BYTES);
    assert.equal(writtenBlocks(bridge), writes.length);
    // How closely the audio clock keeps to the stopwatch is the benchmark's to measure.
    assert.ok(writes.length / 10 <= recording.duration + 0.3, `${writes.length} blocks for ${recording.duration} s`);

    // The tail holds both tones (the start may precede the first system chunk).
    const tail = samples.subarray(samples.length / 2);
    const mic = energyShare(tail, MIC_HZ);
    const system = energyShare(tail, SYSTEM_HZ);
    // Noise suppression (asked for) damps a steady tone; a share far above chance still shows it.
    assert.ok(mic > 0.01, `microphone tone share ${mic}`);
    assert.ok(system > 0.01, `system tone share ${system}`);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  it('writes no audio while paused and hands on the stopwatch duration', async () => {
    const { page, bridge } = await openMain();
    const startedAt = Date.now();
    await record(page, 1200);
    await dock(page).getByRole('button', { name: 'Pause recording' }).click();
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Paused' }).waitFor();
    await sleep(2500);
    await dock(page).getByRole('button', { name: 'Resume recording' }).click();
    await sleep(1200);
    await finish(page);
    const wallSeconds = (Date.now() - startedAt) / 1000;
    const recording = await savedRecording(page, bridge);

    const duration = bridge.calls('finalize_recording')[0].args.duration;
    assert.ok(duration < wallSeconds - 2.4, `duration ${duration} of ${wallSeconds} s`);
    const { dataSize } = await readWav(recording.filePath);
    assert.ok(dataSize / (BLOCK_BYTES * 10) <= duration + 0.3, `${dataSize} bytes for ${duration} s`);
    await page.close();
  });

  /** The tallest bar of the live spectrum as a share of its height, read from a screenshot. */
  async function tallestBar(page) {
    const spectrum = page.locator('[data-testid="live-spectrum"]');
    const png = (await spectrum.screenshot()).toString('base64');
    return page.evaluate(async (data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const { data: pixels, width, height } = context.getImageData(0, 0, bitmap.width, bitmap.height);
      const channel = (x, y, c) => pixels[(y * width + x) * 4 + c];
      // Bars are centred and at most 0.9 of the height: a column's top pixel
      // is its background (the panel's gradient varies slightly).
      const differs = (x, y) => [0, 1, 2].reduce((sum, c) => sum + Math.abs(channel(x, y, c) - channel(x, 0, c)), 0) > 48;
      let tallest = 0;
      for (let x = 0; x < width; x += 1) {
        let drawn = 0;
        for (let y = 0; y < height; y += 1) if (differs(x, y)) drawn += 1;
        tallest = Math.max(tallest, drawn / height);
      }
      return tallest;
    }, png);
  }

  it('draws the spectrum of the recorded audio in a worker of its own that ends with the recording', async () => {
    const { page } = await openMain();
    // Discarded recordings: no dialog after a save stands between the rounds.
    await page.evaluate(async () => {
      window.__sonvale.settings.setSaveRecordingEnabled(false);
      await window.__sonvale.settings.settled();
    });
    const spectrumWorkers = () => page.workers().filter((worker) => /spectrum\.worker/.test(worker.url()));
    try {
      for (let round = 1; round <= 2; round += 1) {
        await record(page, 1200);
        assert.equal(spectrumWorkers().length, 1, `round ${round}: one spectrum worker while recording`);
        const closed = new Promise((resolve) => spectrumWorkers()[0].once('close', resolve));
        // An undrawn canvas shows nothing and the idle shimmer stays under a
        // tenth of the height; the two tones' bars fill most of it.
        const tallest = await tallestBar(page);
        assert.ok(tallest > 0.3, `round ${round}: the tallest bar fills ${tallest} of the spectrum`);
        await finish(page);
        // A toast lasts three seconds, which a loaded machine can spend on a
        // round: each round waits for its own toast to come and go.
        await toast(page, 'Recording discarded').waitFor();
        await toast(page, 'Recording discarded').waitFor({ state: 'detached' });
        const ended = await Promise.race([closed.then(() => true), sleep(5000).then(() => false)]);
        assert.ok(ended, `round ${round}: the spectrum worker outlived the recording`);
        assert.equal(spectrumWorkers().length, 0, `round ${round}: no spectrum worker after the recording`);
      }
      assert.deepEqual(pageErrors, []);
    } finally {
      await page.evaluate(async () => {
        window.__sonvale.settings.setSaveRecordingEnabled(true);
        await window.__sonvale.settings.settled();
      });
      await page.close();
    }
  });

  it('discards the session when saving is off', async () => {
    const { page, bridge } = await openMain();
    await page.evaluate(async () => {
      window.__sonvale.settings.setSaveRecordingEnabled(false);
      await window.__sonvale.settings.settled();
    });
    try {
      const before = await readdir(join(root, 'home', 'Sonvale', 'Recordings')).catch(() => []);
      await record(page, 800);
      await finish(page);
      await toast(page, 'Recording discarded').waitFor();
      await waitForRelease(bridge);
      assert.equal(bridge.calls('finalize_recording').length, 0);
      assert.equal(bridge.calls('abort_recording').length, 1);
      const after = await readdir(join(root, 'home', 'Sonvale', 'Recordings'));
      assert.deepEqual(after.filter((name) => name.endsWith('.wav')).sort(), before.filter((name) => name.endsWith('.wav')).sort());
    } finally {
      await page.evaluate(async () => {
        window.__sonvale.settings.setSaveRecordingEnabled(true);
        await window.__sonvale.settings.settled();
      });
      await page.close();
    }
  });

  it('a refused busy mark starts nothing; the retry in Settings › About frees the lock', async () => {
    let refused = false;
    const { page, bridge } = await openMain((call) => {
      if (call.cmd === 'updates_set_capture_busy' && call.args.busy && !refused) {
        refused = true;
        return { err: 'Cannot install while a capture is active or still being saved.' };
      }
      return undefined;
    });
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await toast(page, 'Could not start the recording. Check the audio permissions.').waitFor();
    assert.equal(bridge.calls('start_recording_stream').length, 0);

    await retryCaptureRelease(page);

    await record(page, 500);
    await finish(page);
    await savedRecording(page, bridge);
    await page.close();
  });

  it('a failed write ends the capture and saves what was written', async () => {
    let writes = 0;
    const { page, bridge } = await openMain((call) => {
      if (call.cmd !== 'write_audio_chunk') return undefined;
      writes += 1;
      return writes === 6 ? { err: 'Unknown session' } : undefined;
    });
    await record(page, 0);
    // The page stops and saves by itself.
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Ready to record' }).waitFor();
    await waitForRelease(bridge);
    assert.equal(bridge.replies('finalize_recording').length, 1);
    const recording = bridge.replies('finalize_recording')[0].ok;
    const { dataSize } = await readWav(recording.filePath);
    assert.equal(dataSize, writtenBlocks(bridge) * BLOCK_BYTES);
    const trace = bridge.log
      .filter((entry) => entry.cmd !== 'broadcast_recording_state')
      .map((entry) => `${entry.dir} ${entry.cmd}#${entry.id}${entry.err ? ` ${JSON.stringify(entry.err)}` : ''}`);
    assert.equal(writtenBlocks(bridge), 5, trace.join('\n'));
    await page.close();
  });

  it('closing the page aborts its capture', async () => {
    const { page, bridge } = await openMain();
    await record(page, 500);
    const sessionId = bridge.replies('start_recording_stream')[0].ok;
    await page.close({ runBeforeUnload: true });
    // The session is gone once a write to it is refused.
    let answer = null;
    for (let i = 0; i < 50 && answer !== 'Unknown session'; i += 1) {
      answer = await first.evaluate(
        (id) => window.__sonvale.callCommand('write_audio_chunk', { sessionId: id, chunk: [0, 0] }).then(() => 'written', String),
        sessionId,
      );
      if (answer !== 'Unknown session') await sleep(100);
    }
    assert.equal(answer, 'Unknown session');
    const files = await readdir(join(root, 'home', 'Sonvale', 'Recordings'));
    assert.ok(!files.some((name) => name.includes(sessionId)), `left behind: ${files}`);
  });

  it('a refused computer-audio capture records the microphone alone; with no microphone either, the start fails cleanly', async () => {
    const refuseSystem = (call) =>
      call.cmd === 'start_system_audio_capture'
        ? { err: { captureId: call.args.captureId, phase: 'startup', code: 'no_output_device', recoverable: false, message: 'no sink' } }
        : undefined;

    const withMic = await openMain(refuseSystem);
    await record(withMic.page, 300);
    const sources = dock(withMic.page).locator('[data-testid="dock-sources"]');
    assert.equal(await sources.getAttribute('data-mode'), 'microphone');
    assert.equal(await dock(withMic.page).locator('[data-testid="dock-warning"] span').textContent(), 'System audio not available: no sink');
    await finish(withMic.page);
    await savedRecording(withMic.page, withMic.bridge);
    await waitForRelease(withMic.bridge);
    await withMic.page.close();

    const { page, bridge } = await openMain(refuseSystem, { noMicrophone: true });
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await toast(page, 'Could not start the recording. Check the audio permissions.').waitFor();
    await waitForRelease(bridge);
    const sessionId = bridge.replies('start_recording_stream')[0].ok;
    assert.deepEqual(bridge.calls('abort_recording').map((call) => call.args), [{ sessionId }]);
    const names = bridge.log.filter((entry) => entry.dir === 'call').map((entry) => entry.cmd);
    assert.ok(names.lastIndexOf('broadcast_recording_state') < names.lastIndexOf('updates_set_capture_busy'));
    const files = await readdir(join(root, 'home', 'Sonvale', 'Recordings'));
    assert.ok(!files.some((name) => name.includes(sessionId)), `left behind: ${files}`);
    assert.equal(await dock(page).locator('[data-testid="dock-state"]').textContent(), 'Ready to record');
    await page.close();
  });
});
