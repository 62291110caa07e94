// The page's recording path at real time: Chromium's fake microphone and a
// tone in the private PulseAudio server's null sink, recorded by the main
// window of `sonvale --headless` (scratch home) for --minutes (default 10).
//
//   scripts/pulse-test-env.sh run node bench/page/capture-bench.mjs --bin build/sonvale [--minutes 10]
//
// Reports: blocks sent, blocks in the WAV, stopwatch seconds, the p50/p99
// round trip of `write_audio_chunk` (from the browser's own WebSocket frame
// times, so no proxy sits in the path) and the page's main-thread busy share
// (`Performance.getMetrics` TaskDuration over wall time).
// Goals: no block lost (WAV data = blocks sent × 9,600, within 2 blocks of the
// stopwatch), p99 under 20 ms, main thread busy under 5 %.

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
const { fakeMicrophoneArgs, launchBrowser, playSystemTone, startBackend, tonePcm, writeWav } = await import(
  '../../frontend/e2e/support.mjs'
);

const BLOCK_BYTES = 9600;

function percentile(sorted, p) {
  if (sorted.length === 0) return Number.NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const root = await mkdtemp(join(tmpdir(), 'sonvale-capture-bench-'));
let backend;
let context;
let stopTone = () => {};
try {
  const micWav = join(root, 'mic.wav');
  await writeWav(micWav, tonePcm(440, 10));
  backend = await startBackend(root);
  context = await launchBrowser(root, fakeMicrophoneArgs(micWav));
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(backend.url);
  await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
  stopTone = playSystemTone(1000, minutes * 60 + 60);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const sentAt = new Map();
  const roundTrips = [];
  let blocksSent = 0;
  cdp.on('Network.webSocketFrameSent', ({ timestamp, response }) => {
    // Blocks go as binary frames (opcode 2, base64 here): u32 LE header length, the JSON header, the PCM.
    if (response.opcode !== 2) return;
    const frame = Buffer.from(response.payloadData, 'base64');
    const header = JSON.parse(frame.subarray(4, 4 + frame.readUInt32LE(0)).toString('utf8'));
    if (header.cmd !== 'write_audio_chunk') return;
    blocksSent += 1;
    sentAt.set(header.id, timestamp);
  });
  cdp.on('Network.webSocketFrameReceived', ({ timestamp, response }) => {
    const match = /^\{"id":(\d+)/.exec(response.payloadData);
    if (!match) return;
    const id = Number(match[1]);
    const start = sentAt.get(id);
    if (start === undefined) return;
    sentAt.delete(id);
    roundTrips.push((timestamp - start) * 1000);
  });
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0;

  const dock = page.locator('[data-testid="capture-dock"]');
  await dock.getByRole('button', { name: 'Start recording' }).click();
  await dock.locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
  const busyStart = await metric('TaskDuration');
  const wallStart = performance.now();
  await new Promise((resolve) => setTimeout(resolve, minutes * 60_000));
  const busyEnd = await metric('TaskDuration');
  const wallSeconds = (performance.now() - wallStart) / 1000;

  await dock.getByRole('button', { name: 'Finish and save' }).click();
  await page.locator('.toast', { hasText: 'Recording saved' }).waitFor({ timeout: 60_000 });
  const recordings = await page.evaluate(() => window.__sonvale.callCommand('load_recordings'));
  const recording = recordings[0];
  const wav = await readFile(recording.filePath);
  const dataBytes = wav.length - 44;
  const blocksInWav = dataBytes / BLOCK_BYTES;
  const sorted = [...roundTrips].sort((a, b) => a - b);
  const busyShare = (busyEnd - busyStart) / wallSeconds;

  const report = {
    minutes,
    blocksSent,
    blocksInWav,
    stopwatchSeconds: recording.duration,
    writeRoundTripMs: { p50: percentile(sorted, 50), p99: percentile(sorted, 99), count: sorted.length },
    mainThreadBusyShare: busyShare,
  };
  const goals = {
    noBlockLost: dataBytes === blocksSent * BLOCK_BYTES && Math.abs(blocksInWav - recording.duration * 10) <= 2,
    p99Under20ms: report.writeRoundTripMs.p99 < 20,
    mainThreadUnder5Percent: busyShare < 0.05,
  };
  console.log(JSON.stringify({ ...report, goals }, null, 2));
  if (!Object.values(goals).every(Boolean)) process.exitCode = 1;
} finally {
  stopTone();
  await context?.close();
  if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
  await rm(root, { recursive: true, force: true });
}
