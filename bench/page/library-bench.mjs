// The library sidebar under a large library: recordings with preview peaks
// and 40 projects three levels deep (half the recordings filed), all made
// through the back end of `sonvale --headless` in a scratch home; then, in the
// main window, a six-letter search typed key by key, ten project filters, the
// list scrolled end to end in 25 steps and 200 rows checked, with every frame
// recorded (requestAnimationFrame deltas and long-animation-frame entries).
//
//   node bench/page/library-bench.mjs --bin build/sonvale [--recordings 5000] [--baseline 50]
//        [--runs 1] [--driver pipe|pipe-network|playwright, or several joined by commas]
//        [--profile DIR]
//
// Each library is made once and measured --runs times per driver, each time
// in a fresh browser. Reports, per run: the longest frame of each phase (load:
// from the `load_recordings` answer until the interaction starts; search;
// filters; scroll; select), frames over 50 ms during the interaction,
// long-animation-frame entries over 50 ms from the answer on (each printed
// with its scripts and rendering time), the most rows in the document against
// the rows in view plus 12, the reply's size, and the time from the answer of
// `load_recordings` to the first painted row.
// Goals: no frame over 50 ms, never more rows than in view plus 12, first
// list paint within 200 ms of the answer.
//
// The driver matters for the load phase. Playwright enables the DevTools
// Network domain on every page it drives, and Chromium then copies each
// WebSocket message into a DevTools event on the page's main thread. With
// 5,000 recordings the `load_recordings` reply is 6.6 MB; on this machine
// (8 cores, load average 10-14 from other work) the frame that received it
// took 190-310 ms under Playwright and 195-220 ms with only the Network domain
// on, against 55-90 ms without it, the page's own script in it being about
// the same 40-70 ms (mostly the JSON parse in the bridge client) each time.
// `pipe` (the default) drives Chromium over its DevTools pipe with no Network
// domain, so its figures are the page's own; `playwright` shows what the same
// run measures with the copy in it, and `pipe-network` is `pipe` with only the
// Network domain turned on, which tells that domain's share from the rest of
// Playwright's. --profile writes a CPU profile of each `pipe` run (open it in
// the browser's DevTools) and prints the functions with the most self time.

import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { topFunctions } from './cpu-profile.mjs';

const { values } = parseArgs({
  options: {
    recordings: { type: 'string', default: '5000' },
    baseline: { type: 'string', default: '50' },
    runs: { type: 'string', default: '1' },
    driver: { type: 'string', default: 'pipe' },
    profile: { type: 'string' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
  },
});
const runs = Number(values.runs);
if (!Number.isInteger(runs) || runs < 1) throw new Error(`--runs must be a whole number from 1, not ${values.runs}`);
const drivers = values.driver.split(',');
for (const name of drivers) if (!['pipe', 'pipe-network', 'playwright'].includes(name)) throw new Error(`unknown --driver ${name}`);
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { CHROMIUM, CHROMIUM_ARGS, ipcClient, launchBrowser, startBackend, tonePcm, writeWav } = await import('../../frontend/e2e/support.mjs');
const { launchPipeBrowser } = await import('./cdp-pipe.mjs');

const ROW = 72;
const PHASES = ['load', 'search', 'filters', 'scroll', 'select'];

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
// the answer of load_recordings and the first row on screen, all on the page's
// clock. The driver names the phase; each frame and entry goes to the phase
// it ended in (the frame that held the answer ends after it).
function instrument() {
  const bench = { phase: 'start', phases: [], frames: [], loafs: [], loadAnswered: null, replyLength: 0, firstRow: null, maxRows: 0, visibleRows: 0 };
  window.__bench = bench;
  bench.enter = (name) => {
    bench.phase = name;
    bench.phases.push({ name, at: performance.now() });
  };
  let last = performance.now();
  const tick = (now) => {
    bench.frames.push({ at: now, ms: now - last });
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
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        bench.loafs.push({
          at: entry.startTime + entry.duration,
          ms: entry.duration,
          // Where the frame went: its scripts (with the layout they forced), then the rendering step.
          scripts: entry.scripts.map(
            (s) => `${Math.round(s.duration)} ms ${s.invokerType} ${s.invoker}` + (s.forcedStyleAndLayoutDuration >= 1 ? ` (${Math.round(s.forcedStyleAndLayoutDuration)} ms forced layout)` : ''),
          ),
          rendering: entry.startTime + entry.duration - entry.renderStart,
          styleAndLayout: entry.startTime + entry.duration - entry.styleAndLayoutStart,
        });
      }
    }).observe({ type: 'long-animation-frame', buffered: true });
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
        if (id !== undefined && loads.has(Number(id))) {
          bench.loadAnswered = performance.now();
          bench.replyLength = event.data.length;
          bench.enter('load');
        }
      });
    }
  };
}

// --- Drivers: the same few moves through Playwright or the bare DevTools pipe.

async function playwrightDriver(root) {
  const context = await launchBrowser(root);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    addInitScript: (fn) => page.addInitScript(fn),
    setViewport: (width, height) => page.setViewportSize({ width, height }),
    goto: (url) => page.goto(url),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (x, y) => page.mouse.click(x, y),
    type: (text, delay) => page.keyboard.type(text, { delay }),
    press: (key) => page.keyboard.press(key),
    close: () => context.close(),
  };
}

const KEYS = { Backspace: { code: 'Backspace', keyCode: 8 } };

async function pipeDriver(root, { network = false, profile = null } = {}) {
  const browser = await launchPipeBrowser(CHROMIUM, root, CHROMIUM_ARGS);
  const send = browser.send;
  if (network) await send('Network.enable');
  if (profile) {
    await send('Profiler.enable');
    await send('Profiler.setSamplingInterval', { interval: 200 });
    await send('Profiler.start');
  }
  const key = async (down) => {
    await send('Input.dispatchKeyEvent', { type: down.text ? 'keyDown' : 'rawKeyDown', ...down });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key: down.key, code: down.code, windowsVirtualKeyCode: down.windowsVirtualKeyCode });
  };
  return {
    addInitScript: browser.addInitScript,
    setViewport: (width, height) => send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }),
    goto: browser.goto,
    evaluate: browser.evaluate,
    async click(x, y) {
      await send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
      await send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
      await send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    },
    async type(text, delay) {
      for (const char of text) {
        const upper = char.toUpperCase();
        await key({ key: char, text: char, unmodifiedText: char, code: `Key${upper}`, windowsVirtualKeyCode: upper.charCodeAt(0) });
        await new Promise((resolve) => setTimeout(resolve, delay));
      }
    },
    press: (name) => key({ key: name, code: KEYS[name].code, windowsVirtualKeyCode: KEYS[name].keyCode }),
    async close() {
      if (profile) {
        const { profile: data } = await send('Profiler.stop');
        await writeFile(profile, JSON.stringify(data));
        console.error(`  CPU profile ${profile}; most self time:`);
        const wallMs = (data.endTime - data.startTime) / 1000;
        // The engine's own entries ((program), (garbage collector)) left out.
        const own = topFunctions(data, 24, wallMs).self.filter(({ fn }) => !fn.startsWith('(')).slice(0, 12);
        for (const { fn, ms } of own) console.error(`    ${String(ms).padStart(5)} ms  ${fn}`);
      }
      await browser.close();
    },
  };
}

// --- The run ------------------------------------------------------------------

/** The centre of the `index`th element matching `selector` (and holding `text`), scrolled into view. */
function centreOf({ selector, text, exact, index }) {
  const all = [...document.querySelectorAll(selector)].filter((el) => {
    if (text === undefined) return true;
    const own = (el.getAttribute('aria-label') ?? el.textContent ?? '').trim();
    return exact ? own === text : own.includes(text);
  });
  const el = all[index ?? 0];
  if (!el) throw new Error(`no element ${selector} ${text ?? ''} #${index ?? 0}`);
  el.scrollIntoView({ block: 'nearest' });
  const box = el.getBoundingClientRect();
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

async function measure(driverName, backendUrl, count, profile) {
  const root = await mkdtemp(join(tmpdir(), 'sonvale-library-bench-browser-'));
  let driver;
  try {
    driver =
      driverName === 'playwright'
        ? await playwrightDriver(root)
        : await pipeDriver(root, { network: driverName === 'pipe-network', profile: driverName === 'pipe' ? profile : null });
    await driver.setViewport(1280, 800);
    await driver.addInitScript(instrument);
    await driver.goto(backendUrl);
    const until = async (test, what) => {
      for (const started = Date.now(); !(await driver.evaluate(test)); ) {
        if (Date.now() - started > 60_000) throw new Error(`waited a minute for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };
    await until(() => document.querySelector('[data-testid="recording-row"]') !== null, 'the first row');
    await new Promise((resolve) => setTimeout(resolve, 500));
    const settle = () => driver.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const click = async (target) => {
      const { x, y } = await driver.evaluate(centreOf, target);
      await driver.click(x, y);
    };
    const enter = (name) => driver.evaluate((phase) => window.__bench.enter(phase), name);

    await enter('search');
    const search = { selector: 'input[type="search"]', text: 'Filter recordings', exact: true };
    await click(search);
    await driver.type('meetin', 120);
    await settle();
    for (let i = 0; i < 'meetin'.length; i += 1) await driver.press('Backspace');
    await settle();

    await enter('filters');
    const names = await driver.evaluate(() =>
      [...document.querySelectorAll('[data-testid="folder-node"] .tree-node__name')].map((el) => el.textContent.trim()),
    );
    for (const name of names.slice(0, 10)) {
      await click({ selector: '[data-testid="folder-node"] .tree-node__name', text: name });
      await settle();
    }
    await click({ selector: 'button', text: 'All recordings' });
    await settle();

    await enter('scroll');
    const height = await driver.evaluate(() => {
      const el = document.querySelector('.rec-list');
      return el.scrollHeight - el.clientHeight;
    });
    const scrollList = (top) => driver.evaluate((to) => (document.querySelector('.rec-list').scrollTop = to), top);
    for (let step = 1; step <= 25; step += 1) {
      await scrollList(Math.round((height * step) / 25));
      await settle();
    }
    await scrollList(0);
    await settle();

    await enter('select');
    await click({ selector: 'button', text: 'Select', exact: true });
    for (let i = 0; i < Math.min(200, count); i += 1) {
      await scrollList(i * ROW);
      await click({ selector: '[data-testid="recording-row"]', index: Math.min(i, 6) });
    }
    await settle();
    await enter('end');

    const bench = await driver.evaluate(() => {
      const { enter, ...data } = window.__bench;
      return data;
    });
    return summarise(driverName, count, bench);
  } finally {
    await driver?.close();
    await rm(root, { recursive: true, force: true });
  }
}

/** The phase an instant falls in, by the marks the driver set. */
function phaseAt(phases, at) {
  let name = 'start';
  for (const mark of phases) if (mark.at <= at) name = mark.name;
  return name;
}

function summarise(driverName, count, bench) {
  const worst = Object.fromEntries(PHASES.map((name) => [name, 0]));
  const interaction = [];
  for (const frame of bench.frames) {
    const phase = phaseAt(bench.phases, frame.at);
    if (phase in worst) worst[phase] = Math.max(worst[phase], frame.ms);
    if (phase !== 'start' && phase !== 'load' && phase !== 'end') interaction.push(frame.ms);
  }
  const longLoafs = bench.loafs.filter((entry) => entry.ms > 50).map((entry) => ({ ...entry, phase: phaseAt(bench.phases, entry.at) }));
  return {
    row: {
      recordings: count,
      driver: driverName,
      ...Object.fromEntries(PHASES.map((name) => [`${name} max ms`, worst[name].toFixed(1)])),
      'frames > 50 ms': `${interaction.filter((ms) => ms > 50).length}/${interaction.length}`,
      'LoAF > 50 ms': longLoafs.filter((entry) => entry.phase !== 'start').length,
      'rows max/allowed': `${bench.maxRows}/${bench.visibleRows + 12}`,
      'reply MB': (bench.replyLength / 1e6).toFixed(1),
      'first paint ms': bench.firstRow !== null && bench.loadAnswered !== null ? (bench.firstRow - bench.loadAnswered).toFixed(1) : 'n/a',
    },
    longLoafs: longLoafs.filter((entry) => entry.phase !== 'start'),
  };
}

async function run(count) {
  const root = await mkdtemp(join(tmpdir(), 'sonvale-library-bench-'));
  let backend;
  try {
    backend = await startBackend(root);
    const made = Date.now();
    await makeLibrary(ipcClient(backend.url), root, count);
    console.error(`${count} recordings made in ${((Date.now() - made) / 1000).toFixed(0)} s`);
    const results = [];
    for (let i = 0; i < runs; i += 1) {
      for (const name of drivers) {
        const profile = values.profile ? join(values.profile, `library-${count}-run${i + 1}.cpuprofile`) : null;
        const result = await measure(name, backend.url, count, profile);
        console.error(`${count} recordings, ${name} run ${i + 1}, /proc/loadavg ${(await readFile('/proc/loadavg', 'utf8')).trim()}`);
        for (const entry of result.longLoafs) {
          const scripts = entry.scripts.join('; ') || 'no script';
          console.error(`  ${entry.phase}: ${entry.ms.toFixed(0)} ms frame; ${scripts}; rendering ${entry.rendering.toFixed(0)} ms (style and layout ${entry.styleAndLayout.toFixed(0)})`);
        }
        results.push(result.row);
      }
    }
    return results;
  } finally {
    if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
    await rm(root, { recursive: true, force: true });
  }
}

const table = [];
for (const count of [Number(values.recordings), Number(values.baseline)]) table.push(...(await run(count)));
console.table(table);
