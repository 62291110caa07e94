// The library sidebar under a large library: recordings with preview peaks
// and 40 projects three levels deep (half the recordings filed), all made
// through the back end of `sonvale --headless` in a scratch home; then, in the
// main window, a six-letter search typed key by key, ten project filters, the
// list scrolled end to end in 25 steps and 200 rows checked, with every frame
// recorded (requestAnimationFrame deltas and long-animation-frame entries).
//
//   node bench/page/library-bench.mjs --bin build/sonvale [--recordings 5000] [--baseline 50]
//
// Reports, for the large library and the baseline beside it: the longest
// frame, frames over 50 ms, long-animation-frame entries, the most rows in the
// document against the rows in view plus 12, and the time from the answer of
// `load_recordings` to the first painted row.
// Goals: no frame over 50 ms, never more rows than in view plus 12, first
// list paint within 200 ms of the answer.

import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    recordings: { type: 'string', default: '5000' },
    baseline: { type: 'string', default: '50' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
  },
});
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { ipcClient, launchBrowser, startBackend, tonePcm, writeWav } = await import('../../frontend/e2e/support.mjs');

const ROW = 72;

/** 4 top projects, 3 below each, 2 below each of those: 40 in three levels. */
async function makeLibrary(ipc, root, count) {
  const folders = [];
  for (let a = 0; a < 4; a += 1) {
    const top = await ipc('folder_create', { name: `Client ${a}`, parentId: null, color: null, knowledgeProjectId: null });
    folders.push(top.id);
    for (let b = 0; b < 3; b += 1) {
      const mid = await ipc('folder_create', { name: `Team ${a}.${b}`, parentId: top.id, color: '#10b981', knowledgeProjectId: null });
      folders.push(mid.id);
      for (let c = 0; c < 2; c += 1) {
        const leaf = await ipc('folder_create', { name: `Topic ${a}.${b}.${c}`, parentId: mid.id, color: null, knowledgeProjectId: null });
        folders.push(leaf.id);
      }
    }
  }
  const source = join(root, 'source');
  await mkdir(source);
  const ids = [];
  for (let i = 0; i < count; i += 1) {
    const path = join(source, `meeting-${String(i).padStart(5, '0')}.wav`);
    // Different lengths give different peaks.
    await writeWav(path, tonePcm(200 + (i % 50) * 10, 0.2 + (i % 7) * 0.05), 16000);
    ids.push((await ipc('import_audio_file', { sourcePath: path })).id);
  }
  for (let f = 0; f < folders.length; f += 1) {
    const filed = ids.filter((_, i) => i % 2 === 0 && (i / 2) % folders.length === f);
    if (filed.length > 0) await ipc('recordings_move', { ids: filed, folderId: folders[f] });
  }
  return folders.length;
}

// Runs in the page before its scripts: frame deltas, long animation frames,
// the answer of load_recordings and the first row on screen, all on the page's clock.
function instrument() {
  const bench = { frames: [], loafs: [], loadAnswered: null, firstRow: null, maxRows: 0, visibleRows: 0 };
  window.__bench = bench;
  let last = performance.now();
  const tick = (now) => {
    bench.frames.push(now - last);
    last = now;
    const rows = document.querySelectorAll('[data-testid="recording-row"]').length;
    // The frame's own time stamp is when the frame began, which can precede the answer.
    if (rows > 0 && bench.firstRow === null) bench.firstRow = performance.now();
    bench.maxRows = Math.max(bench.maxRows, rows);
    // The rows the window can show: the list's box clipped to the viewport, so
    // that a list grown to its content's height does not pass as "in view".
    const list = document.querySelector('.rec-list');
    if (list) {
      const box = list.getBoundingClientRect();
      const shown = Math.max(0, Math.min(box.bottom, window.innerHeight) - Math.max(box.top, 0));
      bench.visibleRows = Math.max(bench.visibleRows, Math.ceil(shown / 72) + 1);
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    new PerformanceObserver((list) => bench.loafs.push(...list.getEntries().map((e) => e.duration))).observe({
      type: 'long-animation-frame',
      buffered: true,
    });
  } catch {
    // Not offered by this browser: the frame deltas still count.
  }
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      const loads = new Set();
      const send = this.send.bind(this);
      this.send = (data) => {
        if (typeof data === 'string' && data.includes('"cmd":"load_recordings"')) loads.add(JSON.parse(data).id);
        send(data);
      };
      this.addEventListener('message', (event) => {
        if (typeof event.data !== 'string' || bench.loadAnswered !== null) return;
        const id = /^\{"id":(\d+)/.exec(event.data)?.[1];
        if (id !== undefined && loads.has(Number(id))) bench.loadAnswered = performance.now();
      });
    }
  };
}

async function run(count) {
  const root = await mkdtemp(join(tmpdir(), 'sonvale-library-bench-'));
  let backend;
  let context;
  try {
    backend = await startBackend(root);
    const ipc = ipcClient(backend.url);
    const made = Date.now();
    const folderCount = await makeLibrary(ipc, root, count);
    const setupSeconds = (Date.now() - made) / 1000;

    context = await launchBrowser(root);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript(instrument);
    await page.goto(backend.url);
    await page.locator('[data-testid="recording-row"]').first().waitFor();
    await page.waitForTimeout(500);
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Only what follows counts as interaction frames; the first paint is measured apart.
    await page.evaluate(() => (window.__bench.frames.length = 0));

    const search = page.getByRole('searchbox', { name: 'Filter recordings' });
    await search.click();
    await page.keyboard.type('meetin', { delay: 120 });
    await settle();
    await search.fill('');

    const names = await page.locator('[data-testid="folder-node"] .tree-node__name').allTextContents();
    for (const name of names.slice(0, 10)) {
      await page.locator('[data-testid="folder-node"] .tree-node__name', { hasText: name }).first().click();
      await settle();
    }
    await page.getByRole('button', { name: 'All recordings' }).click();
    await settle();

    const list = page.locator('.rec-list');
    const height = await list.evaluate((el) => el.scrollHeight - el.clientHeight);
    for (let step = 1; step <= 25; step += 1) {
      await list.evaluate((el, top) => (el.scrollTop = top), Math.round((height * step) / 25));
      await settle();
    }
    await list.evaluate((el) => (el.scrollTop = 0));
    await settle();

    await page.getByRole('button', { name: 'Select', exact: true }).click();
    for (let i = 0; i < Math.min(200, count); i += 1) {
      await list.evaluate((el, top) => (el.scrollTop = top), i * ROW);
      await page.locator('[data-testid="recording-row"]').nth(Math.min(i, 6)).click();
    }
    await settle();

    const bench = await page.evaluate(() => window.__bench);
    return {
      recordings: count,
      projects: folderCount,
      setupSeconds,
      longestFrameMs: Math.max(...bench.frames).toFixed(1),
      framesOver50: bench.frames.filter((d) => d > 50).length,
      frames: bench.frames.length,
      longAnimationFrames: bench.loafs.length,
      longestLoafMs: bench.loafs.length ? Math.max(...bench.loafs).toFixed(1) : '0',
      maxRowsInDom: bench.maxRows,
      rowsInViewPlus12: bench.visibleRows + 12,
      firstPaintAfterLoadMs: bench.firstRow !== null && bench.loadAnswered !== null ? (bench.firstRow - bench.loadAnswered).toFixed(1) : 'n/a',
    };
  } finally {
    await context?.close();
    if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
    await rm(root, { recursive: true, force: true });
  }
}

const results = [];
for (const count of [Number(values.recordings), Number(values.baseline)]) results.push(await run(count));
console.table(results);
