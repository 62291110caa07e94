// Shared by the browser tests: the back end in a fresh home and Debian's
// Chromium driven by playwright-core.

import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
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

/** Starts the back end in a fresh home; resolves once it printed its address. */
export async function startBackend(root) {
  const env = { ...process.env };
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
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  const child = spawn(BIN, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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

// Debian's Chromium with a fresh profile under `root`. The page's bridge
// exposes its primitives to the tests only when asked to, before its scripts run.
export async function launchBrowser(root) {
  const context = await chromium.launchPersistentContext(join(root, 'chromium-profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  await context.addInitScript(() => window.localStorage.setItem('sonvale.debugBridge', '1'));
  return context;
}
