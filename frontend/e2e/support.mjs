// Shared by the browser tests: the back end in a fresh home and Debian's
// Chromium driven by playwright-core.

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

/** The executable under test; the suites skip themselves without it. */
export const BIN = process.env.SONVALE_BIN;
export const CHROMIUM = process.env.SONVALE_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Starts the back end in a fresh home; resolves once it printed its address.
 * `extraEnv` is added to its environment. Unless `setupDone` is false, the
 * settings say the first-run setup was done, so that it does not cover the
 * window of suites that test something else; `settings` adds to them.
 * With `headless` false it runs the native shell with its windows on the
 * display that `extraEnv` names in DISPLAY.
 */
export async function startBackend(root, extraEnv = {}, { setupDone = true, settings: seeded = {}, headless = true } = {}) {
  const env = { ...process.env, ...extraEnv };
  for (const [name, folder] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_RUNTIME_DIR', 'runtime'],
    ['TMPDIR', 'tmp'],
  ]) {
    env[name] = join(root, folder);
    await mkdir(env[name], { recursive: true, mode: 0o700 });
  }
  if (setupDone) {
    const settings = join(env.XDG_DATA_HOME, 'Sonvale');
    await mkdir(settings, { recursive: true, mode: 0o700 });
    await writeFile(join(settings, 'appConfig.json'), JSON.stringify({ onboarding: { completedAt: '2026-01-01T00:00:00Z', skipped: true }, ...seeded }), {
      flag: 'wx',
      mode: 0o600,
    }).catch((error) => {
      if (error.code !== 'EEXIST') throw error;
    });
  }
  if (headless) delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  const child = spawn(BIN, headless ? ['--headless'] : [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error('the back end printed no ready line within 30 s')), 30_000);
    lines.on('line', (line) => {
      const match = /^ready (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/.exec(line.trim());
      if (match) {
        clearTimeout(guard);
        resolve(match[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(guard);
      reject(new Error(`the back end ended before it was ready (code ${code}, signal ${signal}): ${Buffer.concat(stderr)}`));
    });
  });
  return { child, url, exited, stderr: () => Buffer.concat(stderr).toString() };
}

/** Calls commands through `POST /ipc` with the back end's token; a refusal throws its error value. */
export function ipcClient(backendUrl) {
  const url = new URL(backendUrl);
  const token = url.searchParams.get('token');
  return async (cmd, args = {}) => {
    const response = await fetch(`${url.origin}/ipc/${cmd}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`${cmd} failed: ${JSON.stringify(value)}`);
    return value;
  };
}

// Chromium keeps its profile's lock socket in a folder it makes in TMPDIR,
// and a socket's path has at most 107 bytes: under a longer TMPDIR it is
// given /tmp.
function chromiumEnv() {
  const socket = join(tmpdir(), 'org.chromium.Chromium.XXXXXX', 'SingletonSocket');
  return socket.length > 107 ? { ...process.env, TMPDIR: '/tmp' } : process.env;
}

// Debian's Chromium with a fresh profile under `root`. The page's bridge
// exposes its primitives to the tests only when asked to, before its scripts run.
export async function launchBrowser(root, extraArgs = []) {
  const context = await chromium.launchPersistentContext(join(root, 'chromium-profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    env: chromiumEnv(),
  });
  await context.addInitScript(() => window.localStorage.setItem('sonvale.debugBridge', '1'));
  return context;
}

/** Ends a child process with SIGTERM (so that it stops what it started), then SIGKILL after `ms`. */
export async function stopChild(child, ms = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const killer = setTimeout(() => child.kill('SIGKILL'), ms);
  await exited;
  clearTimeout(killer);
}

// --- A suite's world ----------------------------------------------------------

/**
 * What a browser suite runs against: a fresh root, the back end in it,
 * Chromium with its profile there and a first page on the token address.
 * That page stays open: closing a browser's last page ends its session
 * cookie, which is what lets the other pages in.
 *
 * `prepare(root)` writes what the suite needs before anything starts and may
 * return `{ env, browserArgs, setupDone, settings }` for the back end and
 * Chromium. A failed start cleans up what it had started.
 */
export async function openSuite(name, prepare = async () => ({})) {
  const suite = {
    root: await mkdtemp(join(tmpdir(), `sonvale-e2e-${name}-`)),
    backend: null,
    context: null,
    first: null,
    origin: null,
    /** Uncaught errors of the pages opened by `openMain`. */
    pageErrors: [],

    /** A new page of the main window at `path`, its bridge logged (or answered: see proxyBridge). */
    async openMain(answer, path = '/') {
      const page = await suite.context.newPage();
      page.on('pageerror', (error) => suite.pageErrors.push(String(error)));
      const bridge = await proxyBridge(page, answer);
      await page.goto(`${suite.origin}${path}`);
      await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
      return { page, bridge };
    },

    /** Closes the browser, ends the back end (SIGTERM, so that it stops what it started) and removes the root. */
    async close() {
      await suite.context?.close();
      const { backend } = suite;
      if (backend) await stopChild(backend.child);
      await rm(suite.root, { recursive: true, force: true });
    },
  };
  try {
    const { env = {}, browserArgs = [], ...options } = (await prepare(suite.root)) ?? {};
    suite.backend = await startBackend(suite.root, env, options);
    suite.context = await launchBrowser(suite.root, browserArgs);
    suite.first = suite.context.pages()[0] ?? (await suite.context.newPage());
    await suite.first.goto(suite.backend.url);
    suite.origin = new URL(suite.first.url()).origin;
  } catch (error) {
    await suite.close();
    throw error;
  }
  return suite;
}

// --- Audio capture ----------------------------------------------------------

/**
 * Chromium's fake capture device playing a WAV file as the microphone, with
 * the permission prompt answered. Starts that do not follow a click (the
 * shortcut, the widget) need audio to run without a gesture, as the native
 * shell allows.
 */
export function fakeMicrophoneArgs(wavPath) {
  return [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wavPath}`,
    '--autoplay-policy=no-user-gesture-required',
  ];
}

/** A sine tone as 16-bit little-endian mono PCM at 48 kHz. */
export function tonePcm(frequency, seconds, amplitude = 0.3, rate = 48000) {
  const samples = Math.round(seconds * rate);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) {
    pcm.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  }
  return pcm;
}

/** Writes PCM of 16-bit mono samples as a WAV file with the plain 44-byte header. */
export async function writeWav(path, pcm, rate = 48000) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(pcm.length, 40);
  await writeFile(path, Buffer.concat([header, pcm]));
}

/**
 * Plays a tone into the private PulseAudio server's default sink, whose
 * monitor the back end records as the computer's audio. Needs PULSE_SERVER
 * (scripts/pulse-test-env.sh run). Returns a stop function.
 */
export function playSystemTone(frequency, seconds) {
  if (!process.env.PULSE_SERVER) throw new Error('PULSE_SERVER is not set: run under scripts/pulse-test-env.sh run');
  const child = spawn('pacat', ['--playback', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=50'], {
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  child.stdin.on('error', () => {});
  child.stdin.end(tonePcm(frequency, seconds));
  return () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  };
}

/**
 * A call frame the page sent: a JSON text, or a binary raw-body frame (u32 LE
 * header length, the JSON header, then the body); null for anything else.
 */
function decodeCallFrame(message) {
  if (typeof message === 'string') return message.startsWith('{') ? JSON.parse(message) : null;
  const bytes = Buffer.from(message);
  if (bytes.length < 4) return null;
  const headerLength = bytes.readUInt32LE(0);
  const header = JSON.parse(bytes.subarray(4, 4 + headerLength).toString('utf8'));
  return { ...header, body: bytes.subarray(4 + headerLength) };
}

/**
 * Logs the page's `/bridge` traffic as {dir, cmd, id, args | headers and body | ok | err, at},
 * and the back end's events as {dir: 'event', event, payload, at}.
 * Given `answer(call)`, a proxy sits on the socket instead and may answer a
 * call itself with {ok} or {err} rather than pass it to the back end; the
 * proxy routes every frame through this process, so give `answer` only where
 * a test needs it. Call it before the page loads.
 */
export async function proxyBridge(page, answer) {
  const log = [];
  const pending = new Map();
  const onCall = (message) => {
    const frame = decodeCallFrame(message);
    if (frame === null || typeof frame.cmd !== 'string') return null;
    const call = { dir: 'call', cmd: frame.cmd, id: frame.id, args: frame.args, at: Date.now() };
    if (frame.body !== undefined) Object.assign(call, { headers: frame.headers, body: frame.body });
    log.push(call);
    pending.set(frame.id, call);
    return call;
  };
  const onReply = (message) => {
    if (typeof message === 'string' && message.startsWith('{"event":')) {
      const { event, payload } = JSON.parse(message);
      log.push({ dir: 'event', event, payload, at: Date.now() });
      return;
    }
    if (typeof message !== 'string' || !message.startsWith('{"id":')) return;
    const frame = JSON.parse(message);
    const call = pending.get(frame.id);
    if (!call) return;
    pending.delete(frame.id);
    log.push({ dir: 'reply', cmd: call.cmd, id: frame.id, ok: frame.ok, err: frame.err, at: Date.now(), sentAt: call.at });
  };
  if (answer) {
    await page.routeWebSocket(/\/bridge(\?|$)/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((message) => {
        const call = onCall(message);
        const reply = call && answer(call);
        if (reply) {
          const text = JSON.stringify({ id: call.id, ...reply });
          onReply(text);
          ws.send(text);
          return;
        }
        server.send(message);
      });
      server.onMessage((message) => {
        onReply(message);
        ws.send(message);
      });
    });
  } else {
    page.on('websocket', (socket) => {
      if (!/\/bridge(\?|$)/.test(socket.url())) return;
      socket.on('framesent', ({ payload }) => onCall(payload));
      socket.on('framereceived', ({ payload }) => onReply(payload));
    });
  }
  return {
    log,
    calls: (cmd) => log.filter((entry) => entry.dir === 'call' && entry.cmd === cmd),
    replies: (cmd) => log.filter((entry) => entry.dir === 'reply' && entry.cmd === cmd),
    events: (event) => log.filter((entry) => entry.dir === 'event' && entry.event === event),
  };
}

/**
 * Frees a capture lock that was left held, as a user would: Settings › About's
 * "Retry releasing the capture", then the settings window closed again.
 */
export async function retryCaptureRelease(page) {
  await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
  const settings = page.locator('[data-testid="settings-window"]');
  await settings.getByRole('button', { name: 'About' }).click();
  await settings.locator('[data-testid="lock-alert"]', { hasText: 'The capture lock is still active' }).waitFor();
  await settings.getByRole('button', { name: 'Retry releasing the capture' }).click();
  await page.locator('.toast', { hasText: 'Capture lock released' }).waitFor();
  await settings.locator('[data-testid="lock-alert"]').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
}

/** Polls `condition` (which may be async) every 50 ms until it holds; throws after `timeout` ms. */
export async function waitFor(condition, timeout = 10_000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`condition not met within ${timeout} ms: ${condition}`);
}
