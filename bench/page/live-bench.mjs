// The live view under a busy caption stream: a fake Deepgram socket on
// 127.0.0.1 sends 20 interim results a second and a 30-word final every 2 s
// to the main window of `sonvale --headless` (scratch home) while it records
// Chromium's fake microphone, for --minutes (default 5), with the live view open.
//
//   scripts/pulse-test-env.sh run node bench/page/live-bench.mjs --bin build/sonvale [--minutes 5]
//
// Reports: frames seen, the longest frame gap (requestAnimationFrame deltas),
// long-animation-frame entries over 50 ms, the most interim repaints within
// one frame, and the page's main-thread busy share (`Performance.getMetrics`
// TaskDuration over wall time).
// Goals: no frame over 50 ms, at most one interim repaint per frame, main
// thread busy under 10 %; the exit status is 1 when one is missed.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '5' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
  },
});
const minutes = Number(values.minutes);
if (!Number.isFinite(minutes) || minutes <= 0) throw new Error(`--minutes must be a positive number, not ${values.minutes}`);
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { fakeMicrophoneArgs, launchBrowser, startBackend, tonePcm, writeWav } = await import('../../frontend/e2e/support.mjs');
const { results, startFakeStream } = await import('../../frontend/e2e/fakeStream.mjs');

const WORDS = 'the quarterly numbers look good and we should ship the release on friday after the final review with the team'.split(' ');

function finalResult(index) {
  const words = Array.from({ length: 30 }, (_, i) => ({
    word: WORDS[(index + i) % WORDS.length],
    speaker: Math.floor(i / 10) % 2,
    start: index * 2 + i * 0.06,
    end: index * 2 + i * 0.06 + 0.05,
  }));
  return results(words.map((w) => w.word).join(' '), true, words);
}

const root = await mkdtemp(join(tmpdir(), 'sonvale-live-bench-'));
let backend;
let context;
let stream;
const timers = [];
try {
  const micWav = join(root, 'mic.wav');
  await writeWav(micWav, tonePcm(440, 10));
  stream = await startFakeStream();
  backend = await startBackend(root, { SONVALE_DEEPGRAM_STREAM_BASE: stream.base });
  context = await launchBrowser(root, fakeMicrophoneArgs(micWav));
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(() => {
    // Frame gaps, long animation frames and interim repaints per frame, kept in the page.
    const stats = { frames: 0, maxGap: 0, gapsOver50: 0, longFrames: 0, maxInterimPerFrame: 0 };
    window.__liveBench = stats;
    let last = 0;
    let interimThisFrame = 0;
    const frame = (time) => {
      if (last > 0) {
        const gap = time - last;
        stats.frames += 1;
        stats.maxGap = Math.max(stats.maxGap, gap);
        if (gap > 50) stats.gapsOver50 += 1;
      }
      last = time;
      stats.maxInterimPerFrame = Math.max(stats.maxInterimPerFrame, interimThisFrame);
      interimThisFrame = 0;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    try {
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) if (entry.duration > 50) stats.longFrames += 1;
      }).observe({ type: 'long-animation-frame', buffered: false });
    } catch {
      stats.longFrames = -1;
    }
    new MutationObserver((records) => {
      if (records.some((r) => r.target.parentElement?.closest?.('[data-testid="live-interim"]') || r.target.closest?.('[data-testid="live-interim"]'))) {
        interimThisFrame += 1;
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(backend.url);
  await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
  await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
  await page.evaluate(() => window.__sonvale.settings.updateSection('transcription', { provider: 'own', apiKey: 'bench-key' }));

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0;

  const connecting = stream.nextConnection();
  const dock = page.locator('[data-testid="capture-dock"]');
  await dock.getByRole('button', { name: 'Start recording' }).click();
  await page.locator('[data-testid="live-view"]').waitFor();
  const socket = await connecting;
  await socket.until(() => socket.binary.length > 0);

  let interim = 0;
  let finals = 0;
  timers.push(setInterval(() => socket.send(results(`${WORDS.slice(0, (interim++ % 12) + 3).join(' ')}`, false)), 50));
  timers.push(setInterval(() => socket.send(finalResult(finals++)), 2000));

  await page.evaluate(() => Object.assign(window.__liveBench, { frames: 0, maxGap: 0, gapsOver50: 0, longFrames: Math.min(0, window.__liveBench.longFrames), maxInterimPerFrame: 0 }));
  const busyStart = await metric('TaskDuration');
  const wallStart = performance.now();
  await new Promise((resolve) => setTimeout(resolve, minutes * 60_000));
  const busyEnd = await metric('TaskDuration');
  const wallSeconds = (performance.now() - wallStart) / 1000;
  for (const timer of timers) clearInterval(timer);
  const stats = await page.evaluate(() => window.__liveBench);

  await dock.getByRole('button', { name: 'Finish and save' }).click();
  await page.locator('.toast', { hasText: 'Recording saved' }).waitFor({ timeout: 60_000 });

  const busyShare = (busyEnd - busyStart) / wallSeconds;
  const report = { minutes, interimSent: interim, finalsSent: finals, ...stats, mainThreadBusyShare: busyShare };
  const goals = {
    noFrameOver50ms: stats.gapsOver50 === 0 && stats.longFrames <= 0,
    atMostOneInterimRepaintPerFrame: stats.maxInterimPerFrame <= 1,
    mainThreadUnder10Percent: busyShare < 0.1,
  };
  console.log(JSON.stringify({ ...report, goals }, null, 2));
  if (!Object.values(goals).every(Boolean)) process.exitCode = 1;
} finally {
  for (const timer of timers) clearInterval(timer);
  await context?.close();
  if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
  await stream?.close();
  await rm(root, { recursive: true, force: true });
}
