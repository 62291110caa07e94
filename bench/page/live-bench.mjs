// The live view under a busy caption stream: a fake Deepgram socket on
// 127.0.0.1 sends 20 interim results a second and a 30-word final every 2 s
// to the main window of `sonvale --headless` (scratch home) while it records
// Chromium's fake microphone, for --minutes (default 5), with the live view open.
//
//   scripts/pulse-test-env.sh run node bench/page/live-bench.mjs --bin build/sonvale [--minutes 5]
//     [--preload N]      N finals (3 speaker blocks each) before the measured
//                        time, so that a long transcript is on screen
//     [--quiet]          no captions at all: what the recording alone costs
//     [--profile FILE]   a CPU profile of the page over the measured time
//                        (.cpuprofile, opens in Chromium's DevTools)
//     [--top N]          the N functions with the most self time in that profile
//     [--trace FILE]     a timeline trace of the measured time (DevTools'
//                        Performance panel), with the main thread's tasks per
//                        second and the busiest kinds of event
//     [--driver playwright|pipe]
//                        playwright (the default) counts the bridge's frames
//                        through the DevTools Network domain, which copies
//                        every WebSocket message into an event on the page's
//                        main thread; pipe drives Chromium over its DevTools
//                        pipe with that domain off and counts no frames
//
// Reports: frames seen, the longest frame gap (requestAnimationFrame deltas),
// long-animation-frame entries over 50 ms and the longest one (its blocking
// time, its time before rendering, style and layout, its longest scripts),
// the most interim repaints within one frame, the machine's load at the start
// and the end, the page's main-thread busy share (`Performance.getMetrics`
// TaskDuration over wall time) split into script, style and layout, the main
// thread's processor time over wall time (ThreadTime; on a loaded machine
// tasks take longer in wall time, this share much less so), and the
// bridge's frames per second by event and command.
// Goals: no frame over 50 ms, at most one interim repaint per frame, main
// thread busy under 10 %; the exit status is 1 when one is missed. A profile
// or a trace costs the page time of its own: take the busy share from a run
// without them.

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { topFunctions } from './cpu-profile.mjs';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '5' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
    preload: { type: 'string', default: '0' },
    quiet: { type: 'boolean', default: false },
    profile: { type: 'string' },
    top: { type: 'string' },
    trace: { type: 'string' },
    driver: { type: 'string', default: 'playwright' },
  },
});
if (!['playwright', 'pipe'].includes(values.driver)) throw new Error(`--driver must be playwright or pipe, not ${values.driver}`);
const minutes = Number(values.minutes);
if (!Number.isFinite(minutes) || minutes <= 0) throw new Error(`--minutes must be a positive number, not ${values.minutes}`);
const preload = Number(values.preload);
if (!Number.isInteger(preload) || preload < 0) throw new Error(`--preload must be a whole number, not ${values.preload}`);
const top = values.top === undefined ? 0 : Number(values.top);
if (!Number.isInteger(top) || top < 0) throw new Error(`--top must be a whole number, not ${values.top}`);
const profiling = values.profile !== undefined || top > 0;
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { CHROMIUM, CHROMIUM_ARGS, fakeMicrophoneArgs, launchBrowser, startBackend, tonePcm, writeWav } = await import(
  '../../frontend/e2e/support.mjs'
);
const { launchPipeBrowser } = await import('./cdp-pipe.mjs');
const { startFakeStream } = await import('../../frontend/e2e/fakeStream.mjs');
const { finalResult, interimResult } = await import('./captions.mjs');

/** Reads a stream handle of the IO domain to its end. */
async function readStream(cdp, handle) {
  const parts = [];
  for (;;) {
    const { data, base64Encoded, eof } = await cdp.send('IO.read', { handle, size: 1 << 20 });
    parts.push(base64Encoded ? Buffer.from(data, 'base64') : Buffer.from(data));
    if (eof) break;
  }
  await cdp.send('IO.close', { handle });
  return Buffer.concat(parts);
}

/**
 * The page's main thread in a timeline trace: its tasks per second, what
 * started them (the first event inside each task) and the event kinds with
 * the most time (inclusive, so nested kinds count in both).
 */
function traceSummary(events, seconds) {
  const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  let best = null;
  for (const thread of mains) {
    const own = events.filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === 'X');
    if (!best || own.length > best.length) best = own;
  }
  const spans = (best ?? []).sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0));
  const isTask = (e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask';
  const starters = new Map();
  const kinds = new Map();
  let tasks = 0;
  for (let i = 0; i < spans.length; i += 1) {
    const event = spans[i];
    if (isTask(event)) {
      tasks += 1;
      const first = spans.slice(i + 1, i + 8).find((e) => !isTask(e) && e.ts < event.ts + (event.dur ?? 0));
      const data = first?.args?.data ?? {};
      const label = first ? [first.name, data.type ?? data.functionName ?? ''].filter(Boolean).join(' ') : '(empty)';
      starters.set(label, (starters.get(label) ?? 0) + 1);
      continue;
    }
    const entry = kinds.get(event.name) ?? { count: 0, ms: 0 };
    entry.count += 1;
    entry.ms += (event.dur ?? 0) / 1000;
    kinds.set(event.name, entry);
  }
  const perSecond = (n) => Number((n / seconds).toFixed(1));
  return {
    tasksPerSecond: perSecond(tasks),
    startedBy: [...starters]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 12)
      .map(([what, n]) => ({ what, perSecond: perSecond(n) })),
    busiestKinds: [...kinds]
      .sort((a, b) => b[1].ms - a[1].ms)
      .slice(0, 12)
      .map(([kind, { count, ms }]) => ({ kind, perSecond: perSecond(count), msPerSecond: Number((ms / seconds).toFixed(2)) })),
  };
}

// --- Drivers: the few moves of the run through Playwright or the bare DevTools pipe.

/** Waits until `fn(arg)` is true in the page, polling. */
async function until(evaluate, fn, arg, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  while (!(await evaluate(fn, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Presses the dock's button of that text (a DOM click: the audio needs no gesture with these flags). */
function pressDockButton(text) {
  const button = [...document.querySelectorAll('[data-testid="capture-dock"] button')].find((b) => b.textContent.trim() === text);
  if (!button) return false;
  button.click();
  return true;
}

async function playwrightDriver(root, browserArgs, frames) {
  const context = await launchBrowser(root, browserArgs);
  const page = context.pages()[0] ?? (await context.newPage());
  const count = (map, key) => frames.counting && map.set(key, (map.get(key) ?? 0) + 1);
  page.on('websocket', (socket) => {
    if (!/\/bridge(\?|$)/.test(socket.url())) return;
    socket.on('framereceived', ({ payload }) => {
      if (!frames.counting) return;
      // Events that carry bytes come as binary frames: a length, a JSON head, the bytes.
      const text = typeof payload === 'string' ? payload : payload.subarray(4, 4 + payload.readUInt32LE(0)).toString();
      const event = /^\{"event":"([^"]+)"/.exec(text)?.[1];
      count(frames.received, event ? `event ${event}` : 'answer');
    });
    socket.on('framesent', ({ payload }) => {
      if (!frames.counting) return;
      if (typeof payload !== 'string') {
        const headLength = payload.readUInt32LE(0);
        count(frames.sent, `raw ${JSON.parse(payload.subarray(4, 4 + headLength).toString()).cmd}`);
        return;
      }
      const cmd = /"cmd":"([^"]+)"/.exec(payload)?.[1] ?? /"emit":"([^"]+)"/.exec(payload)?.[1] ?? 'other';
      count(frames.sent, cmd);
    });
  });
  const cdp = await context.newCDPSession(page);
  return {
    addInitScript: (fn) => page.addInitScript(fn),
    goto: (url) => page.goto(url),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    cdp: { send: (method, params) => cdp.send(method, params), once: (event) => new Promise((resolve) => cdp.once(event, resolve)) },
    close: () => context.close(),
  };
}

async function pipeDriver(root, browserArgs) {
  const browser = await launchPipeBrowser(CHROMIUM, root, [...CHROMIUM_ARGS, ...browserArgs]);
  return {
    addInitScript: browser.addInitScript,
    goto: browser.goto,
    evaluate: browser.evaluate,
    cdp: { send: browser.send, once: browser.once },
    close: () => browser.close(),
  };
}

const root = await mkdtemp(join(tmpdir(), 'sonvale-live-bench-'));
let backend;
let driver;
let stream;
const timers = [];
try {
  const micWav = join(root, 'mic.wav');
  await writeWav(micWav, tonePcm(440, 10));
  stream = await startFakeStream();
  backend = await startBackend(root, { SONVALE_DEEPGRAM_STREAM_BASE: stream.base });
  // The bridge's traffic, counted by event and by command while measuring (Playwright only).
  const frames = { counting: false, received: new Map(), sent: new Map() };
  driver =
    values.driver === 'pipe'
      ? await pipeDriver(root, fakeMicrophoneArgs(micWav))
      : await playwrightDriver(root, fakeMicrophoneArgs(micWav), frames);
  const { evaluate, cdp } = driver;
  // Exposes the page's primitives on window (Playwright's launcher sets it too).
  await driver.addInitScript(() => window.localStorage.setItem('sonvale.debugBridge', '1'));
  await driver.addInitScript(() => {
    // Frame gaps, long animation frames and interim repaints per frame, kept in the page.
    const stats = { frames: 0, maxGap: 0, gapsOver50: 0, longFrames: 0, longest: null, maxInterimPerFrame: 0 };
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
        for (const entry of list.getEntries()) {
          if (entry.duration > 50) stats.longFrames += 1;
          // The longest frame and what ran in it: the page's own scripts, or
          // a frame that took long with little of them (a busy machine).
          if (stats.longest !== null && entry.duration <= stats.longest.duration) continue;
          stats.longest = {
            duration: Math.round(entry.duration),
            blockingDuration: Math.round(entry.blockingDuration),
            beforeRender: Math.round(entry.renderStart > 0 ? entry.renderStart - entry.startTime : entry.duration),
            styleAndLayout: Math.round(entry.styleAndLayoutDuration),
            scripts: entry.scripts
              .slice()
              .sort((a, b) => b.duration - a.duration)
              .slice(0, 4)
              .map((script) => ({
                invoker: script.invoker,
                duration: Math.round(script.duration),
                source: `${String(script.sourceURL).split('/').pop()} ${script.sourceFunctionName ?? ''}`.trim(),
              })),
          };
        }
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

  await driver.goto(backend.url);
  await until(evaluate, () => document.querySelector('[data-testid="bridge-state"][data-state="connected"]') !== null);
  await until(evaluate, () => window.__sonvale?.settings.loading.value === false);
  await evaluate(() => window.__sonvale.settings.updateSection('transcription', { provider: 'own', apiKey: 'bench-key' }));

  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  const connecting = stream.nextConnection();
  if (!(await evaluate(pressDockButton, 'Start recording'))) throw new Error('no start button in the dock');
  await until(evaluate, () => document.querySelector('[data-testid="live-view"]') !== null);
  const socket = await connecting;
  await socket.until(() => socket.binary.length > 0);

  let interim = 0;
  let finals = 0;
  if (preload > 0) {
    for (let i = 0; i < preload; i += 1) socket.send(finalResult(finals++));
    // Each final makes three speaker blocks (10 words of speaker 0, 1, 0).
    await until(evaluate, (blocks) => document.querySelectorAll('[data-testid="live-block"]').length >= blocks, preload * 3, 120_000);
  }
  const preloaded = finals;
  if (!values.quiet) {
    timers.push(setInterval(() => socket.send(interimResult(interim++)), 50));
    timers.push(setInterval(() => socket.send(finalResult(finals++)), 2000));
  }

  if (profiling) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
  }
  let traced = null;
  if (values.trace !== undefined) {
    traced = cdp.once('Tracing.tracingComplete');
    await cdp.send('Tracing.start', {
      transferMode: 'ReturnAsStream',
      traceConfig: {
        includedCategories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing'],
      },
    });
  }
  await evaluate(() => Object.assign(window.__liveBench, { frames: 0, maxGap: 0, gapsOver50: 0, longFrames: Math.min(0, window.__liveBench.longFrames), longest: null, maxInterimPerFrame: 0 }));
  if (profiling) await cdp.send('Profiler.start');
  frames.counting = true;
  const loadBefore = loadavg()[0];
  const before = await metrics();
  const wallStart = performance.now();
  await new Promise((resolve) => setTimeout(resolve, minutes * 60_000));
  const after = await metrics();
  const wallSeconds = (performance.now() - wallStart) / 1000;
  frames.counting = false;
  for (const timer of timers) clearInterval(timer);
  const profile = profiling ? (await cdp.send('Profiler.stop')).profile : null;
  let trace = null;
  if (traced) {
    await cdp.send('Tracing.end');
    const { stream: handle } = await traced;
    const text = await readStream(cdp, handle);
    await writeFile(values.trace, text);
    const parsed = JSON.parse(text.toString());
    trace = traceSummary(Array.isArray(parsed) ? parsed : parsed.traceEvents, wallSeconds);
  }
  const stats = await evaluate(() => window.__liveBench);
  const blocksShown = await evaluate(() => document.querySelectorAll('[data-testid="live-block"]').length);

  if (!(await evaluate(pressDockButton, 'Finish and save'))) throw new Error('no finish button in the dock');
  await until(
    evaluate,
    () => [...document.querySelectorAll('.toast')].some((toast) => toast.textContent.includes('Recording saved')),
    null,
    60_000,
  );

  const share = (name) => Number(((after[name] - before[name]) / wallSeconds).toFixed(4));
  const busyShare = (after.TaskDuration - before.TaskDuration) / wallSeconds;
  const perSecond = (map) =>
    Object.fromEntries([...map].sort((a, b) => b[1] - a[1]).map(([key, n]) => [key, Number((n / wallSeconds).toFixed(1))]));
  const report = {
    minutes,
    quiet: values.quiet,
    preloadedFinals: preloaded,
    interimSent: interim,
    finalsSent: finals - preloaded,
    blocksShown,
    ...stats,
    mainThreadBusyShare: busyShare,
    busySplit: { script: share('ScriptDuration'), style: share('RecalcStyleDuration'), layout: share('LayoutDuration') },
    // Processor time rather than wall time: moves less with the machine's load.
    mainThreadCpuShare: share('ThreadTime'),
    driver: values.driver,
    // The machine's one-minute load average at the start and the end.
    load: [Number(loadBefore.toFixed(2)), Number(loadavg()[0].toFixed(2))],
    bridgeFramesPerSecond:
      values.driver === 'playwright' ? { received: perSecond(frames.received), sent: perSecond(frames.sent) } : 'not counted',
    ...(trace ? { trace } : {}),
  };
  if (profile) {
    if (values.profile !== undefined) await writeFile(values.profile, JSON.stringify(profile));
    if (top > 0) report.topFunctions = topFunctions(profile, top, wallSeconds * 1000);
  }
  const goals = {
    noFrameOver50ms: stats.gapsOver50 === 0 && stats.longFrames <= 0,
    atMostOneInterimRepaintPerFrame: stats.maxInterimPerFrame <= 1,
    mainThreadUnder10Percent: busyShare < 0.1,
  };
  console.log(JSON.stringify({ ...report, goals }, null, 2));
  if (!Object.values(goals).every(Boolean)) process.exitCode = 1;
} finally {
  for (const timer of timers) clearInterval(timer);
  await driver?.close();
  if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
  await stream?.close();
  await rm(root, { recursive: true, force: true });
}
