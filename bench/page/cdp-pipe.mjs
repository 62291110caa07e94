// Chromium driven over its DevTools pipe with nothing enabled but what a page
// benchmark asks for. Playwright turns on the Network domain of every page it
// drives, and with it the browser copies each WebSocket message into a
// DevTools event on the page's main thread: a benchmark that times the page's
// frames around a large bridge reply then measures that copy too. Here the
// page gets only the Page domain (for scripts that run before the page's own
// and its load event), and whatever the caller sends: Runtime calls,
// synthetic input, the viewport's size.
//
// The pipe is Chromium's `--remote-debugging-pipe`: JSON messages, each ended
// by a NUL byte, written to the browser's fd 3 and read from its fd 4.

import { spawn } from 'node:child_process';
import { join } from 'node:path';

/**
 * Starts Chromium with a profile under `root` and attaches to its first page.
 * Resolves to the page's driver; `close()` ends the browser.
 */
export async function launchPipeBrowser(executable, root, args) {
  const child = spawn(executable, [...args, `--user-data-dir=${join(root, 'chromium-profile')}`, '--remote-debugging-pipe', 'about:blank'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
  });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];

  let nextId = 1;
  const waiting = new Map();
  const listeners = new Set();
  let pending = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      if (message.id !== undefined) {
        const call = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) call?.reject(new Error(`${call.method}: ${message.error.message}`));
        else call?.resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  ended.then(() => {
    for (const call of waiting.values()) call.reject(new Error(`Chromium ended: ${Buffer.concat(stderr).toString().slice(-2000)}`));
    waiting.clear();
  });

  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = nextId;
      nextId += 1;
      waiting.set(id, { method, resolve, reject });
      toBrowser.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });

  try {
    let target;
    for (let tries = 0; tries < 100 && !target; tries += 1) {
      const { targetInfos } = await send('Target.getTargets');
      target = targetInfos.find((info) => info.type === 'page');
      if (!target) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!target) throw new Error('Chromium opened no page');
    const { sessionId } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const page = (method, params) => send(method, params, sessionId);
    await page('Page.enable');
    /** Resolves at the page's next event of this name. */
    const once = (method) =>
      new Promise((resolve) => {
        const listener = (message) => {
          if (message.sessionId !== sessionId || message.method !== method) return;
          listeners.delete(listener);
          resolve(message.params);
        };
        listeners.add(listener);
      });
    return {
      send: page,
      once,
      /** Runs `fn` in every new document before the page's own scripts. */
      addInitScript: (fn) => page('Page.addScriptToEvaluateOnNewDocument', { source: `(${fn})();` }),
      /** Opens `url` and resolves at its load event. */
      async goto(url) {
        const loaded = once('Page.loadEventFired');
        await page('Page.navigate', { url });
        await loaded;
      },
      /** `fn(arg)` in the page, awaited; its value comes back as JSON. */
      async evaluate(fn, arg) {
        const { result, exceptionDetails } = await page('Runtime.evaluate', {
          expression: `(${fn})(${JSON.stringify(arg ?? null)})`,
          awaitPromise: true,
          returnByValue: true,
        });
        if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        return result.value;
      },
      async close() {
        if (child.exitCode === null && child.signalCode === null) {
          await send('Browser.close').catch(() => {});
          const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
          await ended;
          clearTimeout(timer);
        }
      },
    };
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
}
