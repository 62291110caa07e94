// The page's recording path at real time: Chromium's fake microphone and a
// tone in the private PulseAudio server's null sink, recorded by the main
// window of `sonvale --headless` (scratch home) for --minutes (default 10).
//
//   scripts/pulse-test-env.sh run node bench/page/capture-bench.mjs --bin build/sonvale [--minutes 10]
//
// Reports: blocks sent, blocks in the WAV, the page's own stopwatch, the
// bench's wall clock and the capture's audio clock (the audio the browser
// rendered: on a machine short of processor time it falls behind the wall
// clock, and the file with it) over the recording, the p50/p99 round trip of
// `write_audio_chunk`, the page's main-thread busy share
// (`Performance.getMetrics` TaskDuration over wall time) and its processor
// share (ThreadTime over wall time: on a loaded machine tasks take longer in
// wall time, this share much less so), and the animation frames per second
// the page drew (the spectrum draws on every frame; headless Chromium without
// a GPU gives it fewer than a 60 Hz display would).
// Goals: no block lost (WAV data = blocks sent × 9,600, within 3 blocks of
// the page's stopwatch), p99 under 20 ms, main thread busy under 5 %.
//
// Chromium is driven over its DevTools pipe with the Network domain off (as
// Playwright would leave it on, the browser would copy every WebSocket message
// into a DevTools event on the page's main thread, which the busy share would
// count). The round trip is therefore taken in the page: from the bridge's
// `send` of a block's frame to the `message` event of its answer, which
// includes any wait of that event behind the page's other work.

import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '10' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
  },
});
const minutes = Number(values.minutes);
if (!Number.isFinite(minutes) || minutes <= 0) throw new Error(`--minutes must be a positive number, not ${values.minutes}`);
if (!process.env.PULSE_SERVER) throw new Error('PULSE_SERVER is not set: run under scripts/pulse-test-env.sh run');
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { CHROMIUM, CHROMIUM_ARGS, fakeMicrophoneArgs, ipcClient, playSystemTone, startBackend, tonePcm, writeWav } = await import(
  '../../frontend/e2e/support.mjs'
);
const { launchPipeBrowser } = await import('./cdp-pipe.mjs');

const BLOCK_BYTES = 9600;

function percentile(sorted, p) {
  if (sorted.length === 0) return Number.NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Runs in the page before its scripts: the send time of each block's frame
// (a binary frame: u32 LE header length, the JSON header, the PCM), the
// round trip to its answer, and the duration the page gives the recording.
function instrument() {
  const bench = { blocksSent: 0, roundTrips: [], duration: null };
  window.__bench = bench;
  // The capture's audio clock: how much audio the browser rendered.
  const contexts = [];
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(...args) {
      super(...args);
      contexts.push(this);
    }
  };
  bench.audioClock = () => contexts.at(-1)?.currentTime ?? Number.NaN;
  // Animation frames the page drew: each costs the main thread a frame of
  // its own, so the busy share follows the frame rate the browser gives it.
  bench.frames = 0;
  const nativeFrame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) =>
    nativeFrame((time) => {
      bench.frames += 1;
      callback(time);
    });
  // The probes run on the main thread they measure, so they stay cheap: a
  // block's id is read from its frame's bytes ({"id":N,"cmd":"write_audio_chunk",…
  // after the u32 header length) and an answer's id from its first characters,
  // without decoding or parsing either.
  const sentAt = new Map();
  const ID_PREFIX = '{"id":';
  const WRITE = ',"cmd":"write_audio_chunk"';
  const frameId = (bytes) => {
    let i = 4 + ID_PREFIX.length;
    let id = 0;
    for (; bytes[i] >= 48 && bytes[i] <= 57; i += 1) id = id * 10 + bytes[i] - 48;
    for (let k = 0; k < WRITE.length; k += 1) if (bytes[i + k] !== WRITE.charCodeAt(k)) return null;
    return id;
  };
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      const send = this.send.bind(this);
      this.send = (data) => {
        if (typeof data === 'string') {
          if (data.includes('"cmd":"finalize_recording"')) bench.duration = JSON.parse(data).args.duration;
        } else {
          const bytes = ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data);
          const id = frameId(bytes);
          if (id !== null) {
            bench.blocksSent += 1;
            sentAt.set(id, performance.now());
          }
        }
        send(data);
      };
      this.addEventListener('message', (event) => {
        if (sentAt.size === 0) return;
        const data = event.data;
        if (typeof data !== 'string' || !data.startsWith(ID_PREFIX)) return;
        let id = 0;
        for (let i = ID_PREFIX.length, c = data.charCodeAt(i); c >= 48 && c <= 57; i += 1, c = data.charCodeAt(i)) id = id * 10 + c - 48;
        const start = sentAt.get(id);
        if (start === undefined) return;
        sentAt.delete(id);
        bench.roundTrips.push(performance.now() - start);
      });
    }
  };
}

const root = await mkdtemp(join(tmpdir(), 'sonvale-capture-bench-'));
let backend;
let browser;
let stopTone = () => {};
try {
  const micWav = join(root, 'mic.wav');
  await writeWav(micWav, tonePcm(440, 10));
  backend = await startBackend(root);
  browser = await launchPipeBrowser(CHROMIUM, root, [...CHROMIUM_ARGS, ...fakeMicrophoneArgs(micWav)]);
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  await browser.addInitScript(instrument);
  await browser.goto(backend.url);
  const until = async (test, arg, what, ms = 60_000) => {
    for (const started = Date.now(); !(await browser.evaluate(test, arg)); ) {
      if (Date.now() - started > ms) throw new Error(`waited ${ms / 1000} s for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const click = async (name) => {
    const { x, y } = await browser.evaluate((label) => {
      const button = [...document.querySelectorAll('[data-testid="capture-dock"] button')].find(
        (el) => (el.getAttribute('aria-label') ?? el.textContent ?? '').trim() === label,
      );
      if (!button) throw new Error(`no dock button ${label}`);
      const box = button.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    }, name);
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
      await browser.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
  };
  await until(() => document.querySelector('[data-testid="bridge-state"][data-state="connected"]') !== null, null, 'the bridge');
  stopTone = playSystemTone(1000, minutes * 60 + 60);
  await browser.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metric = async (name) => (await browser.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0;

  await click('Start recording');
  await until(
    () => (document.querySelector('[data-testid="capture-dock"] [data-testid="dock-state"]')?.textContent ?? '').includes('Recording'),
    null,
    'the recording',
  );
  const audioStart = await browser.evaluate(() => window.__bench.audioClock());
  const framesStart = await browser.evaluate(() => window.__bench.frames);
  const busyStart = await metric('TaskDuration');
  const cpuStart = await metric('ThreadTime');
  const wallStart = performance.now();
  await new Promise((resolve) => setTimeout(resolve, minutes * 60_000));
  const busyEnd = await metric('TaskDuration');
  const cpuEnd = await metric('ThreadTime');
  const wallSeconds = (performance.now() - wallStart) / 1000;
  const audioSeconds = (await browser.evaluate(() => window.__bench.audioClock())) - audioStart;
  const frames = (await browser.evaluate(() => window.__bench.frames)) - framesStart;

  await click('Finish and save');
  await until(() => window.__bench.duration !== null, null, 'the recording to be saved');
  const bench = await browser.evaluate(() => {
    const { audioClock, ...data } = window.__bench;
    return data;
  });
  const ipc = ipcClient(backend.url);
  let recording;
  for (const started = Date.now(); !recording; ) {
    recording = (await ipc('load_recordings'))[0];
    if (!recording && Date.now() - started > 60_000) throw new Error('no recording saved');
    if (!recording) await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const wav = await readFile(recording.filePath);
  const dataBytes = wav.length - 44;
  const blocksInWav = dataBytes / BLOCK_BYTES;
  const sorted = [...bench.roundTrips].sort((a, b) => a - b);
  const busyShare = (busyEnd - busyStart) / wallSeconds;

  const report = {
    minutes,
    blocksSent: bench.blocksSent,
    blocksInWav,
    stopwatchSeconds: bench.duration,
    wallSeconds,
    audioClockSeconds: audioSeconds,
    writeRoundTripMs: { p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted.at(-1), count: sorted.length },
    mainThreadBusyShare: busyShare,
    mainThreadCpuShare: (cpuEnd - cpuStart) / wallSeconds,
    framesPerSecond: frames / wallSeconds,
    loadavg: (await readFile('/proc/loadavg', 'utf8')).trim(),
  };
  const goals = {
    noBlockLost: dataBytes === bench.blocksSent * BLOCK_BYTES && Math.abs(blocksInWav - bench.duration * 10) <= 3,
    p99Under20ms: report.writeRoundTripMs.p99 < 20,
    mainThreadUnder5Percent: busyShare < 0.05,
  };
  console.log(JSON.stringify({ ...report, goals }, null, 2));
  if (!Object.values(goals).every(Boolean)) process.exitCode = 1;
} finally {
  stopTone();
  await browser?.close();
  if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
  await rm(root, { recursive: true, force: true });
}
