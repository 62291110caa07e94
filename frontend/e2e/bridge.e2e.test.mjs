// The page against the real back end in a real browser: the executable runs
// headless on loopback, Chromium opens its token URL, and the test talks to
// the back end through the page's own bridge.
//
//   SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, launchBrowser, startBackend } from './support.mjs';

describe('page and back end over the loopback bridge', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let root;
  let backend;
  let context;
  const cspViolations = [];
  const failedRequests = [];

  before(async () => {
    root = await mkdtemp(join(tmpdir(), 'sonvale-e2e-'));
    backend = await startBackend(root);
    context = await launchBrowser(root);
    context.on('console', (message) => {
      if (/Content.Security.Policy/i.test(message.text())) cspViolations.push(message.text());
    });
    context.on('response', (response) => {
      if (response.status() >= 400) failedRequests.push(`${response.status()} ${response.url()}`);
    });
    context.on('requestfailed', (request) => failedRequests.push(`failed ${request.url()}`));
  });

  after(async () => {
    await context?.close();
    if (backend && backend.child.exitCode === null && backend.child.signalCode === null) backend.child.kill('SIGKILL');
    if (root) await rm(root, { recursive: true, force: true });
  });

  let page;
  let origin;

  it('opens the token URL, lands on the page without the token and connects', async () => {
    page = context.pages()[0] ?? (await context.newPage());
    await page.goto(backend.url);
    const landed = new URL(page.url());
    origin = landed.origin;
    assert.equal(landed.pathname, '/');
    assert.equal(landed.search, '', 'the token must not stay in the page address');

    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    await page.locator('[data-testid="app-version"]', { hasText: '0.9.0' }).waitFor();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  });

  it('calls commands and passes their errors through unchanged', async () => {
    const version = await page.evaluate(() => window.__sonvale.callCommand('get_app_version'));
    assert.equal(version, '0.9.0');

    const error = await page.evaluate(() =>
      window.__sonvale.callCommand('nope_nope').then(
        () => 'resolved',
        (e) => e,
      ),
    );
    assert.equal(error, 'Command nope_nope not found');
  });

  it('sends a raw-body call as one binary frame that the back end answers by id', async () => {
    // A raw body for a JSON command is refused by the router; the answer still
    // has to come back for this call's id rather than as a dropped connection.
    const error = await page.evaluate(() =>
      window.__sonvale
        .callCommand('get_app_version', {}, { body: new Int16Array([1, -2, 3]), headers: { 'x-language': 'en' } })
        .then(
          () => 'resolved',
          (e) => e,
        ),
    );
    assert.equal(typeof error, 'string');
    assert.notEqual(error, '');
    assert.doesNotMatch(error, /^Lost the connection/);
    assert.equal(await page.getAttribute('[data-testid="bridge-state"]', 'data-state'), 'connected');
  });

  it('receives its own emitted event back', async () => {
    const payload = await page.evaluate(async () => {
      const received = new Promise((resolve) => {
        window.__sonvale.subscribeEvent('theme:change', resolve);
      });
      await window.__sonvale.emitEvent('theme:change', 'dark');
      return received;
    });
    assert.equal(payload, 'dark');
  });

  it('serves the widget route and delivers its events to the main window', async () => {
    const widget = await context.newPage();
    await widget.goto(`${origin}/#/widget`);
    await widget.locator('[data-testid="widget-root"]').waitFor();
    await widget.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();

    const inMain = page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__sonvale.subscribeEvent('theme:change', (p) => {
            if (p === 'light') resolve(p);
          });
        }),
    );
    // Subscriptions are local and resolve at once; make sure the main page's is in place.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await widget.evaluate(() => window.__sonvale.emitEvent('theme:change', 'light'));
    assert.equal(await inMain, 'light');
    await widget.close();
  });

  it('loads every asset without Content-Security-Policy violations', () => {
    assert.deepEqual(cspViolations, []);
    assert.deepEqual(failedRequests, []);
  });

  it('ends cleanly on SIGTERM', async () => {
    await context.close();
    context = undefined;
    backend.child.kill('SIGTERM');
    const { code, signal } = await backend.exited;
    assert.equal(signal, null, `ended by ${signal}; stderr:\n${backend.stderr()}`);
    assert.equal(code, 0, `exit code ${code}; stderr:\n${backend.stderr()}`);
  });
});
