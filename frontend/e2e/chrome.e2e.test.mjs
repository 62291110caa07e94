// The page's foundation in a real browser against `sonvale --headless` in a
// fresh home: the language at first paint and when it changes, the command
// palette, the theme reaching the widget window, and the settings document
// surviving a reload.
//
//   SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { BIN, openSuite } from './support.mjs';

describe('page foundation in the browser', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let context;
  let origin;
  let backend;
  let pageErrors;

  before(async () => {
    suite = await openSuite('chrome');
    ({ context, origin, backend, pageErrors } = suite);
  });

  after(() => suite?.close());

  /** A fresh page of the main window, with the stored language set before any script runs. */
  async function openMain({ locale, hash = '' } = {}) {
    const page = await context.newPage();
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    if (locale !== undefined) {
      await page.addInitScript((value) => {
        if (value === null) window.localStorage.removeItem('sonvale.locale');
        else window.localStorage.setItem('sonvale.locale', value);
      }, locale);
    }
    await page.goto(`${origin}/${hash}`);
    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    return page;
  }

  /** Commands the page sent over its bridge, as {cmd, args}. */
  function recordCommands(page) {
    const sent = [];
    page.on('websocket', (socket) =>
      socket.on('framesent', ({ payload }) => {
        if (typeof payload !== 'string') return;
        try {
          const frame = JSON.parse(payload);
          if (typeof frame.cmd === 'string') sent.push({ cmd: frame.cmd, args: frame.args });
        } catch {
          // Not a command frame.
        }
      }),
    );
    return sent;
  }

  const label = (page, text) => page.locator(`[data-testid="titlebar"] button[aria-label="${text}"]`);

  for (const stored of ['ES', 'fr', null]) {
    it(`starts in English when the stored language is ${JSON.stringify(stored)}`, async () => {
      const page = await openMain({ locale: stored });
      await label(page, 'Minimize').waitFor();
      assert.equal(await page.evaluate(() => window.__sonvale.currentLocale()), 'en');
      // The document keeps the language it declares until the language changes.
      assert.equal(await page.locator('html').getAttribute('lang'), 'es');
      await page.close();
    });
  }

  it('draws the first frame in Spanish when Spanish is stored', async () => {
    const page = await context.newPage();
    // Note the label the window buttons have when they first appear.
    await page.addInitScript(() => {
      window.localStorage.setItem('sonvale.locale', 'es');
      const observer = new MutationObserver(() => {
        const button = document.querySelector('[data-testid="titlebar"] .titlebar__button--close');
        if (!button) return;
        window.__firstCloseLabel = button.getAttribute('aria-label');
        observer.disconnect();
      });
      observer.observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${origin}/`);
    await label(page, 'Cerrar').waitFor();
    assert.equal(await page.evaluate(() => window.__firstCloseLabel), 'Cerrar');
    await page.close();
  });

  it('redraws the views on a language change and tells the back end, whether or not it has the switch', async () => {
    const page = await context.newPage();
    const sent = recordCommands(page);
    await page.addInitScript(() => window.localStorage.setItem('sonvale.locale', 'en'));
    await page.goto(`${origin}/`);
    await label(page, 'Minimize').waitFor();

    await page.evaluate(() => window.__sonvale.setLocale('es'));
    await label(page, 'Minimizar').waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'es');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('sonvale.locale')), 'es');
    const prompts = sent.filter((call) => call.cmd === 'set_prompt_language').map((call) => call.args);
    assert.deepEqual(prompts.at(0), { language: 'en' }, 'the main window tells the back end its language at start');
    assert.deepEqual(prompts.at(-1), { language: 'es' });
    await page.close();
  });

  it('filters the palette, shows "No results" for nonsense, and switches the theme of an open widget', async () => {
    const widget = await context.newPage();
    widget.on('pageerror', (error) => pageErrors.push(String(error)));
    await widget.goto(`${origin}/#/widget`);
    await widget.locator('[data-testid="widget-root"]').waitFor();
    await widget.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    const before = await widget.locator('html').getAttribute('data-theme');
    const after = before === 'dark' ? 'light' : 'dark';

    const page = await openMain({ locale: 'en' });
    await page.keyboard.press('Control+K');
    const palette = page.locator('[data-testid="command-palette"]');
    await palette.waitFor();
    await page.keyboard.type('zzqxw');
    await palette.getByText('No results').waitFor();
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });

    await page.keyboard.press('Control+K');
    await palette.waitFor();
    await page.keyboard.type('theme');
    await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 1);
    assert.equal(await palette.locator('[role="option"]').getAttribute('data-item'), 'theme');
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });

    assert.equal(await page.locator('html').getAttribute('data-theme'), after);
    await widget.waitForFunction((theme) => document.documentElement.dataset.theme === theme, after);
    assert.equal(await widget.evaluate(() => window.localStorage.getItem('sonvale-theme')), after);

    // A page loaded after the change has the new theme before its scripts run.
    await widget.reload({ waitUntil: 'commit' });
    await widget.waitForFunction(() => document.documentElement.hasAttribute('data-theme'));
    assert.equal(await widget.locator('html').getAttribute('data-theme'), after);
    await widget.close();
    await page.close();
  });

  it('keeps a settings change across a reload', async (t) => {
    const page = await openMain({ locale: 'en' });
    const probe = await page.evaluate(() =>
      window.__sonvale.callCommand('get_config').then(
        () => null,
        (error) => error,
      ),
    );
    if (probe === 'Command get_config not found') {
      t.skip('this build has no get_config command yet (the settings commands are not built in)');
      await page.close();
      return;
    }
    assert.equal(probe, null, `get_config failed: ${probe}`);

    await page.waitForFunction(() => window.__sonvale.settings.loading.value === false);
    assert.equal(await page.evaluate(() => window.__sonvale.settings.loadFailed.value), false);
    await page.evaluate(async () => {
      const settings = window.__sonvale.settings;
      settings.setSaveRecordingEnabled(false);
      settings.chooseLocale('es');
      await settings.settled();
    });
    await label(page, 'Minimizar').waitFor();

    // The reloaded page starts in the English stored in this page; the settings file brings Spanish back.
    await page.reload();
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    await label(page, 'Minimizar').waitFor();
    assert.equal(await page.evaluate(() => window.__sonvale.settings.saveRecordingEnabled.value), false);

    const stored = await page.evaluate(() => window.__sonvale.callCommand('get_config'));
    assert.equal(stored.recording.saveRecording, false);
    assert.equal(stored.appearance.locale, 'es');
    assert.equal(stored.appearance.theme, 'auto');
    // The page's own sections were completed from its defaults and saved whole.
    assert.equal(stored.aiCoach.orv.model, 'orv-1.13.0');
    await page.close();
  });

  it('raised no uncaught error in any page', () => {
    assert.deepEqual(pageErrors, []);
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
