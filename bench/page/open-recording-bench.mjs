// Opening a long recording in Chromium: two recordings with two-hour
// transcripts of 300 and 3,000 lines, made through the back end of
// `sonvale --headless` (scratch home), opened in turns from the library list
// of the main window, driven over Chromium's DevTools pipe.
//
//   node bench/page/open-recording-bench.mjs --bin build/sonvale [--runs 9]
//
// One opening is timed in the page from the click on the recording's row to
// the end of the first frame that painted all its transcript rows (a message
// posted from that frame's animation callback runs after its rendering).
// Reports the median per size and `ratio`, the 3,000-line median over the
// 300-line one. Goal: ratio at most 12; exit status 1 when it is missed.

import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { utterances } from './long-transcript.mjs';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '9' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
  },
});
const runs = Number(values.runs);
if (!Number.isInteger(runs) || runs < 1) throw new Error(`--runs must be a whole number from 1, not ${values.runs}`);
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { CHROMIUM, CHROMIUM_ARGS, ipcClient, startBackend, tonePcm, writeWav } = await import('../../frontend/e2e/support.mjs');
const { launchPipeBrowser } = await import('./cdp-pipe.mjs');

const SIZES = [300, 3000];

// Runs in the page before its scripts: the time of each click, and the end
// of the frame that first holds the expected number of transcript rows.
function instrument() {
  const bench = { clickAt: null, expect: 0, done: null };
  window.__bench = bench;
  window.addEventListener('click', () => (bench.clickAt = performance.now()), { capture: true });
  const afterFrame = new MessageChannel();
  afterFrame.port1.onmessage = () => (bench.done = performance.now() - bench.clickAt);
  const tick = () => {
    if (bench.clickAt !== null && bench.done === null && bench.expect > 0) {
      const list = document.querySelector('[data-testid="transcript"]');
      let rows = 0;
      for (let row = list?.firstElementChild ?? null; row; row = row.nextElementSibling) rows += 1;
      if (rows === bench.expect) {
        bench.expect = 0;
        afterFrame.port2.postMessage(null);
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

function median(list) {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const root = await mkdtemp(join(tmpdir(), 'sonvale-open-recording-bench-'));
let backend;
let browser;
try {
  backend = await startBackend(root);
  const ipc = ipcClient(backend.url);
  const titles = new Map();
  for (const count of SIZES) {
    const wav = join(root, `meeting-${count}.wav`);
    await writeWav(wav, tonePcm(300, 2), 16000);
    const { id } = await ipc('import_audio_file', { sourcePath: wav });
    const title = `Meeting with ${count} lines`;
    await ipc('rename_recording', { id, newTitle: title });
    await ipc('update_recording_utterances', { id, utterances: utterances(count) });
    titles.set(count, title);
  }

  browser = await launchPipeBrowser(CHROMIUM, root, CHROMIUM_ARGS);
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  await browser.addInitScript(instrument);
  await browser.goto(backend.url);
  const until = async (test, arg, what) => {
    for (const started = Date.now(); !(await browser.evaluate(test, arg)); ) {
      if (Date.now() - started > 60_000) throw new Error(`waited a minute for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  await until(() => document.querySelectorAll('[data-testid="recording-row"]').length === 2, null, 'the two rows');
  await new Promise((resolve) => setTimeout(resolve, 500));

  const open = async (count) => {
    const { x, y } = await browser.evaluate(({ title, expect }) => {
      const row = [...document.querySelectorAll('[data-testid="recording-row"]')].find((el) => el.textContent.includes(title));
      if (!row) throw new Error(`no row for ${title}`);
      Object.assign(window.__bench, { clickAt: null, expect, done: null });
      const box = row.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    }, { title: titles.get(count), expect: count });
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
      await browser.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
    await until(() => window.__bench.done !== null, null, `the ${count}-line recording`);
    const ms = await browser.evaluate(() => window.__bench.done);
    // Let the view's own follow-up work (the waveform) finish before the next opening.
    await new Promise((resolve) => setTimeout(resolve, 300));
    return ms;
  };

  const times = new Map(SIZES.map((count) => [count, []]));
  // A first opening of each runs the view's code once and answers the
  // summary prompt that a recording's first opening shows; then the two in
  // turns, so that each opening replaces the other recording's view.
  for (const count of SIZES) {
    await open(count);
    await until(() => document.querySelector('[data-testid="summary-dialog"]') !== null, null, 'the summary prompt');
    for (const type of ['keyDown', 'keyUp'])
      await browser.send('Input.dispatchKeyEvent', { type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await until(() => document.querySelector('[data-testid="summary-dialog"]') === null, null, 'the summary prompt to close');
  }
  for (let run = 0; run < runs; run += 1) for (const count of SIZES) times.get(count).push(await open(count));
  const short = median(times.get(300));
  const long = median(times.get(3000));
  const report = {
    runs,
    openMs: Object.fromEntries(SIZES.map((count) => [count, times.get(count).map((ms) => Math.round(ms * 10) / 10)])),
    median300Ms: short,
    median3000Ms: long,
    ratio: long / short,
    loadavg: (await readFile('/proc/loadavg', 'utf8')).trim(),
  };
  console.log(JSON.stringify(report, null, 2));
  if (!(report.ratio <= 12)) process.exitCode = 1;
} finally {
  await browser?.close();
  if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
  await rm(root, { recursive: true, force: true });
}
