// The live view in the native shell's WebKitGTK window under the caption
// stream of live-bench.mjs (a fake Deepgram socket on 127.0.0.1 sends 20
// interim results a second and a 30-word final every 2 s): `sonvale` without
// --headless on a private Xvfb display, scratch home, recording for
// --minutes (default 2) with the live view open.
//
//   scripts/pulse-test-env.sh run node bench/page/webkit-live-bench.mjs --bin build/sonvale [--minutes 2]
//     [--quiet]          no captions at all: what the recording alone costs
//
// The recording starts from outside, as the widget's button starts it: the
// bench joins the bridge as the widget window and emits
// "global-record-toggle", then waits for the fake service's connection and
// its first audio blocks. The microphone is WebKit's default capture device,
// PulseAudio's default source. Under pulse-test-env.sh that would be the
// monitor of the private null sink, and WebKit lists no monitor as a
// microphone ("no device was found amongst 0 devices"): the bench adds a
// 440 Hz sine source to that private server for the run and makes it the
// default, as live-bench.mjs gives Chromium a 440 Hz tone. The computer's
// audio (that sink's monitor, recorded by the back end) stays silent.
//
// Reports the processor time (utime + stime from /proc) over wall time of
// the main window's web process (the WebKitWebProcess that runs the
// recording's audio threads) for its main thread and as a whole, the same for
// the other web process(es) (the widget), for WebKit's network process
// (which carries both WebSockets) and for the sonvale process, the
// main window's busiest threads (summed by name), and the load average
// before and after. Goal: the main window's main thread under 10 % (the exit
// status is 1 when missed). A measured process that ends during the run (the
// main window's web process crashed in most runs here: sonvale reloads the
// page and the recording is gone) fails the run with its name and time.
//
// Xvfb has no GPU: WebKit composites with Mesa's software rasterizer
// (llvmpipe, a thread per core), which draws each frame of the window on the
// processor. Its share is reported on its own (softwareGlCpuShare) and makes
// most of the process's share; on a desktop a GPU does that work.
//
// Frames are not counted here: WebKitGTK offers no way from outside to run a
// requestAnimationFrame counter in the page short of its remote inspector,
// which needs the shell's developer extras turned on and would itself run in
// the measured process. live-bench.mjs counts them in Chromium.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import WebSocket from 'ws';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '2' },
    bin: { type: 'string', default: process.env.SONVALE_BIN ?? 'build/sonvale' },
    quiet: { type: 'boolean', default: false },
  },
});
const minutes = Number(values.minutes);
if (!Number.isFinite(minutes) || minutes <= 0) throw new Error(`--minutes must be a positive number, not ${values.minutes}`);
if (!process.env.PULSE_SERVER) throw new Error('PULSE_SERVER is not set: run under scripts/pulse-test-env.sh run');
process.env.SONVALE_BIN = values.bin;
// Imported only now: the helpers read the executable's path when they load.
const { ipcClient, startBackend, stopChild, waitFor } = await import('../../frontend/e2e/support.mjs');
const { startFakeStream } = await import('../../frontend/e2e/fakeStream.mjs');
const { finalResult, interimResult } = await import('./captions.mjs');

// --- /proc --------------------------------------------------------------------

const CLOCK_TICKS = await new Promise((resolve, reject) => {
  const child = spawn('getconf', ['CLK_TCK'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.on('error', reject);
  child.on('exit', () => resolve(Number(out.trim()) || 100));
});

/** The fields of a stat file after the command name (field 3 on, so index 0 is the state). */
async function statFields(path) {
  const text = await readFile(path, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

/** Processor seconds (user + system) of a process's stat or of one of its threads. */
async function cpuSeconds(path) {
  const fields = await statFields(path);
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

const comm = async (path) => (await readFile(join(path, 'comm'), 'utf8')).trim();

/** Every process below `root` in the process tree (children before their children). */
async function descendants(root) {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), Number((await statFields(`/proc/${name}/stat`))[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, ppid] of parents) {
      if (ppid === parent) {
        found.push(pid);
        queue.push(pid);
      }
    }
  }
  return found;
}

/** The processes under the program, each with its name and the names of its threads. */
async function programProcesses(root) {
  const found = [];
  for (const pid of await descendants(root)) {
    try {
      const threads = [];
      for (const tid of await readdir(`/proc/${pid}/task`)) threads.push(await comm(`/proc/${pid}/task/${tid}`).catch(() => ''));
      found.push({ pid, name: await comm(`/proc/${pid}`), threads });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

/** Processor seconds of each thread of a process, by thread id. */
async function threadSeconds(pid) {
  const threads = new Map();
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    try {
      threads.set(tid, { name: await comm(`/proc/${pid}/task/${tid}`), seconds: await cpuSeconds(`/proc/${pid}/task/${tid}/stat`) });
    } catch {
      // Ended meanwhile.
    }
  }
  return threads;
}

/**
 * A process's processor time between two readings of its threads, by thread
 * name (numbered pools such as llvmpipe-0…7 summed as one, with their count),
 * the busiest first.
 */
function threadsByName(before, after) {
  const byName = new Map();
  for (const [tid, { name, seconds }] of after) {
    const pool = name.replace(/-\d+$/, '');
    const entry = byName.get(pool) ?? { threads: 0, seconds: 0 };
    entry.threads += 1;
    entry.seconds += seconds - (before.get(tid)?.seconds ?? 0);
    byName.set(pool, entry);
  }
  return [...byName].sort((a, b) => b[1].seconds - a[1].seconds);
}

/**
 * Processor seconds of what is measured, read together. A process that has
 * ended (a web process that crashed and was replaced) fails the run: its
 * time since the last reading is lost.
 */
async function sample(pids) {
  const read = (key) => async (pid) => {
    try {
      return {
        mainThread: await cpuSeconds(`/proc/${pid}/task/${pid}/stat`),
        process: await cpuSeconds(`/proc/${pid}/stat`),
        threads: await threadSeconds(pid),
      };
    } catch (error) {
      if (error.code === 'ENOENT') throw new Error(`the ${key} process ${pid} ended during the run`);
      throw error;
    }
  };
  const entries = await Promise.all(Object.entries(pids).map(async ([key, list]) => [key, await Promise.all(list.map(read(key)))]));
  return { at: performance.now(), ...Object.fromEntries(entries) };
}

// --- The private PulseAudio server ----------------------------------------------

function pactl(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('pactl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`pactl ${args.join(' ')}: ${err.trim()}`))));
  });
}

/** A sine source as the default source: the microphone WebKit opens. Resolves to its module's index. */
async function addMicrophone() {
  const module = await pactl(['load-module', 'module-sine-source', 'source_name=bench_microphone', 'rate=48000', 'frequency=440']);
  await pactl(['set-default-source', 'bench_microphone']);
  return module;
}

// --- Xvfb -------------------------------------------------------------------------

/** A private Xvfb; resolves once it named its display. */
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const guard = setTimeout(() => reject(new Error(`Xvfb named no display within 10 s: ${Buffer.concat(stderr)}`)), 10_000);
    child.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(guard);
        resolve(`:${out.trim()}`);
      }
    });
    child.on('error', (error) => {
      clearTimeout(guard);
      reject(error);
    });
    child.on('exit', (code) => {
      clearTimeout(guard);
      reject(new Error(`Xvfb ended (code ${code}): ${Buffer.concat(stderr)}`));
    });
  });
  return { child, display };
}

// --- The run -------------------------------------------------------------------------

const root = await mkdtemp(join(tmpdir(), 'sonvale-webkit-live-bench-'));
let xvfb;
let backend;
let stream;
let widget;
let microphone;
const timers = [];
try {
  microphone = await addMicrophone();
  stream = await startFakeStream();
  xvfb = await startXvfb();
  backend = await startBackend(
    root,
    { DISPLAY: xvfb.display, NO_AT_BRIDGE: '1', SONVALE_DEEPGRAM_STREAM_BASE: stream.base },
    { headless: false, settings: { transcription: { provider: 'own', apiKey: 'bench-key' } } },
  );
  const url = new URL(backend.url);
  const token = url.searchParams.get('token');
  const ipc = ipcClient(backend.url);
  const alive = () => {
    if (backend.child.exitCode !== null || backend.child.signalCode !== null) {
      throw new Error(`sonvale ended (code ${backend.child.exitCode}, signal ${backend.child.signalCode}): ${backend.stderr()}`);
    }
  };

  // The main window's page broadcasts its recording state once it follows the
  // toggle; until then an emit would go unheard.
  await waitFor(async () => {
    alive();
    return (await ipc('get_recording_state')) !== null;
  }, 60_000);
  await new Promise((resolve) => setTimeout(resolve, 1000));

  widget = new WebSocket(`ws://${url.host}/bridge?window=widget`, { headers: { authorization: `Bearer ${token}` } });
  await new Promise((resolve, reject) => {
    widget.once('open', resolve);
    widget.once('error', reject);
  });
  const connecting = stream.nextConnection();
  widget.send(JSON.stringify({ emit: 'global-record-toggle', payload: null }));
  const socket = await Promise.race([
    connecting,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`no live transcription socket within 30 s: ${backend.stderr()}`)), 30_000)),
  ]);
  await socket.until(() => socket.binary.length > 0, 30_000);
  const mirror = await ipc('get_recording_state');
  if (mirror?.isRecording !== true) throw new Error(`the main window says it is not recording: ${JSON.stringify(mirror)}`);

  // The main window's web process is the one that runs the recording's audio.
  const isWeb = (p) => p.name.startsWith('WebKitWebProces');
  const hasAudio = (p) => p.threads.some((t) => /audio/i.test(t));
  let processes = [];
  await waitFor(async () => {
    processes = await programProcesses(backend.child.pid);
    return processes.some((p) => isWeb(p) && hasAudio(p));
  }, 10_000).catch(() => {
    throw new Error(`no web process with audio threads: ${JSON.stringify(processes)}`);
  });
  const main = processes.filter((p) => isWeb(p) && hasAudio(p));
  if (main.length !== 1) throw new Error(`more than one web process with audio threads: ${JSON.stringify(processes)}`);
  const pids = {
    main: [main[0].pid],
    others: processes.filter((p) => isWeb(p) && p !== main[0]).map((p) => p.pid),
    network: processes.filter((p) => p.name.startsWith('WebKitNetworkP')).map((p) => p.pid),
    sonvale: [backend.child.pid],
  };

  let interim = 0;
  let finals = 0;
  if (!values.quiet) {
    timers.push(setInterval(() => socket.send(interimResult(interim++)), 50));
    timers.push(setInterval(() => socket.send(finalResult(finals++)), 2000));
  }
  const blocksBefore = socket.binary.length;
  const loadBefore = loadavg();
  const before = await sample(pids);
  // Watched each second, so that a web process that crashes (sonvale then
  // reloads its page) ends the run when it happens.
  for (const end = before.at + minutes * 60_000; performance.now() < end; ) {
    await new Promise((resolve) => setTimeout(resolve, Math.min(1000, end - performance.now())));
    for (const [key, list] of Object.entries(pids)) {
      const gone = list.find((pid) => !existsSync(`/proc/${pid}`));
      if (gone !== undefined) {
        throw new Error(`the ${key} process ${gone} ended ${((performance.now() - before.at) / 1000).toFixed(0)} s into the measured time`);
      }
    }
  }
  const after = await sample(pids);
  const loadAfter = loadavg();
  for (const timer of timers) clearInterval(timer);
  alive();
  const wallSeconds = (after.at - before.at) / 1000;
  const audioBlocksPerSecond = Number(((socket.binary.length - blocksBefore) / wallSeconds).toFixed(1));

  const share = (key, field) => after[key].reduce((sum, s, i) => sum + s[field] - before[key][i][field], 0) / wallSeconds;
  const round = (x) => Number(x.toFixed(4));
  const mainThreadCpuShare = share('main', 'mainThread');
  const byName = threadsByName(before.main[0].threads, after.main[0].threads);
  // Mesa's software rasterizer: the compositor's drawing, which a GPU does on a desktop.
  const softwareGl = byName.filter(([name]) => name === 'llvmpipe').reduce((sum, [, e]) => sum + e.seconds, 0) / wallSeconds;
  const report = {
    minutes,
    quiet: values.quiet,
    interimSent: interim,
    finalsSent: finals,
    audioBlocksPerSecond,
    mainWindow: {
      pid: pids.main[0],
      mainThreadCpuShare: round(mainThreadCpuShare),
      processCpuShare: round(share('main', 'process')),
      softwareGlCpuShare: round(softwareGl),
      busiestThreads: Object.fromEntries(
        byName.slice(0, 8).map(([name, e]) => [e.threads > 1 ? `${name} (${e.threads})` : name, round(e.seconds / wallSeconds)]),
      ),
    },
    otherWebProcesses: { pids: pids.others, mainThreadCpuShare: round(share('others', 'mainThread')), processCpuShare: round(share('others', 'process')) },
    networkProcess: { pids: pids.network, processCpuShare: round(share('network', 'process')) },
    sonvale: { pid: pids.sonvale[0], mainThreadCpuShare: round(share('sonvale', 'mainThread')), processCpuShare: round(share('sonvale', 'process')) },
    loadavgBefore: loadBefore.map((x) => Number(x.toFixed(2))),
    loadavgAfter: loadAfter.map((x) => Number(x.toFixed(2))),
  };

  // Stops and saves as the widget would.
  widget.send(JSON.stringify({ emit: 'global-record-toggle', payload: null }));
  await waitFor(async () => (await ipc('get_recording_state'))?.isRecording === false, 60_000);
  // The page stores what its captions gathered with the saved recording: the
  // finals reached it and were handled.
  if (finals > 0) {
    await waitFor(async () => (await ipc('load_recordings')).some((r) => r.transcription?.includes('quarterly')), 30_000).catch(() => {
      throw new Error('the saved recording holds none of the captions sent');
    });
  }

  const goals = { mainThreadUnder10Percent: mainThreadCpuShare < 0.1 };
  console.log(JSON.stringify({ ...report, goals }, null, 2));
  if (!Object.values(goals).every(Boolean)) process.exitCode = 1;
} catch (error) {
  if (backend) console.error(`sonvale's standard error:\n${backend.stderr()}`);
  throw error;
} finally {
  for (const timer of timers) clearInterval(timer);
  widget?.close();
  await stopChild(backend?.child);
  await stopChild(xvfb?.child);
  await stream?.close();
  if (microphone !== undefined) await pactl(['unload-module', microphone]).catch(() => {});
  await rm(root, { recursive: true, force: true });
}
