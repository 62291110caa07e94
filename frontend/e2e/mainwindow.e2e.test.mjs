// The main window handing its state to its screens, in a real browser
// against `sonvale --headless`: what a start and a stop do to the workspace,
// a project's wiki, the live view's wiki line, the settings window's credits,
// the first-run setup's wiki and word count, and the retry after a failed
// save. The maker's cloud is a fake REST API and a fake live stream on
// 127.0.0.1; the microphone is Chromium's fake device and the computer's
// audio the private PulseAudio server.
//
//   scripts/pulse-test-env.sh run env SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { mkdir, readdir, rmdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { results, startFakeCloudApi, startFakeStream } from './fakeStream.mjs';
import { BIN, fakeMicrophoneArgs, ipcClient, openSuite, playSystemTone, retryCaptureRelease, tonePcm, waitFor, writeWav } from './support.mjs';

/**
 * The WCAG contrast ratio of an element's text against the first opaque
 * background behind it (its own or an ancestor's), the text's alpha blended in.
 */
function contrastOf(locator) {
  return locator.evaluate((element) => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    let background = null;
    for (let node = element; node && !background; node = node.parentElement) {
      const color = rgba(getComputedStyle(node).backgroundColor);
      if (color.a >= 0.99) background = color;
    }
    background ??= { r: 255, g: 255, b: 255 };
    const text = rgba(getComputedStyle(element).color);
    const blend = (c) => text[c] * text.a + background[c] * (1 - text.a);
    const luminance = ({ r, g, b }) => {
      const channel = (v) => {
        const s = v / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const fg = luminance({ r: blend('r'), g: blend('g'), b: blend('b') });
    const bg = luminance(background);
    return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
  });
}

/** Whether two boxes share any area. */
function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

describe('the main window hands its state to its screens', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let root;
  let cloud;
  let stream;
  let ipc;
  let pageErrors;
  let stopTone = () => {};

  before(async () => {
    assert.ok(process.env.PULSE_SERVER, 'PULSE_SERVER is not set: run the browser tests under scripts/pulse-test-env.sh run');
    const pack = { id: 'p50', credits: 50, price_eur: 5, live_seconds: 3600, checkout_url: 'https://checkout.example/p50' };
    cloud = await startFakeCloudApi({ balance_mc: 12_340, paused: false, packs: [pack] });
    stream = await startFakeStream();
    suite = await openSuite('mainwindow', async (folder) => {
      const micWav = join(folder, 'mic.wav');
      await writeWav(micWav, tonePcm(440, 30));
      return {
        env: {
          SONVALE_API_BASE: cloud.base,
          SONVALE_DEVICE_TOKEN: 'device-token-e2e',
          SONVALE_STREAM_BASE: stream.base,
        },
        settings: {
          // No live captions unless a test asks for them; no summary dialog after a save.
          transcription: { provider: 'own' },
          meetingSummary: { enabledPromptOnStop: false },
          aiCoach: {
            enabled: true,
            automatic: false,
            ragEnabled: true,
            provider: 'openai-compat',
            providerExplicit: true,
            providers: { 'openai-compat': { url: 'http://127.0.0.1:9', apiKey: 'unused', model: 'unused' } },
          },
        },
        browserArgs: fakeMicrophoneArgs(micWav),
      };
    });
    ({ root, pageErrors } = suite);
    // The suite's first page becomes the widget: a "global-record-toggle" then reaches one main window only.
    await suite.first.goto(`${suite.origin}/#/widget`);
    ipc = ipcClient(suite.backend.url);
    stopTone = playSystemTone(1000, 900);
  });

  after(async () => {
    stopTone();
    await suite?.close();
    await stream?.close();
    await cloud?.close();
  });

  async function openMain(answer) {
    const opened = await suite.openMain(answer);
    await opened.page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    return opened;
  }

  const dock = (page) => page.locator('[data-testid="capture-dock"]');
  const toast = (page, text) => page.locator('.toast', { hasText: text });
  const liveShown = (page) => page.locator('[data-region="live"]:not([hidden]) [data-testid="live-view"]');
  const modeButton = (page, name) => page.locator('.coach-panel__modes').getByRole('button', { name, exact: true });

  async function start(page) {
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
  }

  async function finish(page, outcome = 'Recording saved') {
    await dock(page).getByRole('button', { name: 'Finish and save' }).click();
    await toast(page, outcome).last().waitFor();
    await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Ready to record' }).waitFor();
  }

  /** The wiki the ready view's picker shows for the next recording. */
  const readyWiki = (page) => page.locator('[data-testid="ready-view"] .wiki-picker__name').textContent();

  it('a start shows the live meeting: over a stored recording, from a consultation, and from the shortcut over the wikis screen', async () => {
    const wav = join(root, 'standup.wav');
    await writeWav(wav, tonePcm(440, 2));
    const stored = await ipc('import_audio_file', { sourcePath: wav });
    let { page } = await openMain();

    await page.locator('[data-testid="recording-row"]', { hasText: stored.title }).click();
    // Its first selection offers a summary: decline.
    const offer = page.locator('[data-testid="summary-dialog"]');
    await offer.waitFor();
    await offer.getByRole('button', { name: 'Close' }).first().click();
    await page.locator('[data-testid="recording-view"]').waitFor();
    await start(page);
    await liveShown(page).waitFor();
    assert.equal(await page.locator('[data-testid="recording-view"]').count(), 0);
    assert.equal(await page.locator('[data-testid="live-bar"]').count(), 0, 'no "back to live" bar: the live view is shown');
    await finish(page);

    await page.close();

    // "Try Tavrel without recording", then a start: the panel turns to the meeting, where the automatic cards show.
    const consulting = await openMain();
    await consulting.page.getByRole('button', { name: 'Try Tavrel without recording' }).click();
    await consulting.page.locator('[data-region="consultation"]').waitFor();
    assert.equal(await modeButton(consulting.page, 'Consult').getAttribute('aria-pressed'), 'true');
    await start(consulting.page);
    await liveShown(consulting.page).waitFor();
    assert.equal(await modeButton(consulting.page, 'In a meeting').getAttribute('aria-pressed'), 'true');
    await finish(consulting.page);
    await consulting.page.close();

    // The shortcut (or the widget) starts over the wikis screen: the live view replaces it; the stop closes it.
    ({ page } = await openMain());
    await page.locator('[data-testid="library-sidebar"]').getByRole('button', { name: 'Wikis' }).click();
    await page.locator('[data-testid="wikis-workspace"]').waitFor();
    await page.evaluate(() => window.__sonvale.emitEvent('global-record-toggle', null));
    await liveShown(page).waitFor();
    assert.equal(await page.locator('[data-testid="wikis-workspace"]').count(), 0);
    await page.locator('[data-testid="library-sidebar"]').getByRole('button', { name: 'Wikis' }).click();
    await page.locator('[data-testid="wikis-workspace"]').waitFor();
    await page.evaluate(() => window.__sonvale.emitEvent('global-record-toggle', null));
    await toast(page, 'Recording saved').last().waitFor();
    await page.locator('[data-testid="wikis-workspace"]').waitFor({ state: 'detached' });
    await page.locator('[data-testid="recording-view"]').waitFor();
    await page.close();
  });

  let acme;
  let beta;
  let acmeFolder;
  let betaFolder;

  it('a project linked to a wiki makes that wiki the next recording’s, chosen in the ready view or filtered in the sidebar', async () => {
    acme = await ipc('rag_create_project', { input: { name: 'Acme wiki' } });
    beta = await ipc('rag_create_project', { input: { name: 'Beta wiki' } });
    acmeFolder = await ipc('folder_create', { name: 'Acme', parentId: null, color: null, knowledgeProjectId: acme.id });
    betaFolder = await ipc('folder_create', { name: 'Beta', parentId: null, color: null, knowledgeProjectId: beta.id });
    await ipc('folder_create', { name: 'Plain', parentId: null, color: null, knowledgeProjectId: null });
    const { page } = await openMain();
    await page.locator('[data-testid="ready-view"]').waitFor();
    assert.equal(await readyWiki(page), 'No wiki');

    await page.getByLabel('Record into project').selectOption(acmeFolder.id);
    await page.locator('[data-testid="ready-view"] .wiki-picker__name', { hasText: 'Acme wiki' }).waitFor();
    // A project without a wiki changes nothing about the wiki.
    await page.getByLabel('Record into project').selectOption({ label: 'Plain' });
    assert.equal(await readyWiki(page), 'Acme wiki');

    await page.locator(`[data-testid="folder-node"][data-id="${betaFolder.id}"] .tree-node__name`).click();
    await page.locator('[data-testid="ready-view"] .wiki-picker__name', { hasText: 'Beta wiki' }).waitFor();
    assert.equal(await page.getByLabel('Record into project').inputValue(), betaFolder.id);
    // The consultation uses it too.
    await modeButton(page, 'Consult').click();
    await page.locator('[data-region="consultation"] .wiki-picker__name', { hasText: 'Beta wiki' }).waitFor();
    await modeButton(page, 'In a meeting').click();

    // The recording runs on it and is filed into its project.
    await start(page);
    await page.locator('[data-testid="live-base"]', { hasText: 'Beta wiki' }).waitFor();
    await finish(page);
    // (the sidebar's filter still names the project; the new recording shows there)
    await page.locator('[data-testid="recording-row"]').first().waitFor();
    const saved = await page.evaluate(() => window.__sonvale.callCommand('load_recordings', {}));
    assert.equal(saved[0].folderId, betaFolder.id);
    await page.close();
  });

  it('with the wiki off the live view says it will not be searched', async () => {
    const { page } = await openMain();
    await page.locator('[data-testid="ready-view"] .wiki-picker__trigger').click();
    await page.getByRole('option', { name: /Acme wiki/ }).click();
    await page.locator('[data-testid="ready-view"] .wiki-picker__name', { hasText: 'Acme wiki' }).waitFor();
    await page.evaluate(async () => {
      window.__sonvale.settings.updateSection('aiCoach', { ragEnabled: false });
      await window.__sonvale.settings.settled();
    });
    try {
      await start(page);
      const status = page.locator('[data-testid="live-base"] .live-view__base-status');
      await status.waitFor();
      assert.equal(await status.textContent(), 'Wiki off · it will not be searched');
      assert.equal(await status.getAttribute('data-health'), 'attention');
      await finish(page);
    } finally {
      await page.evaluate(async () => {
        window.__sonvale.settings.updateSection('aiCoach', { ragEnabled: true });
        await window.__sonvale.settings.settled();
      });
      await page.close();
    }
  });

  it('a failed save offers "Retry releasing the capture"; after it the window records again, and the audio stayed on disk', async () => {
    const { page, bridge } = await openMain();
    await start(page);
    await page.waitForTimeout(800);
    const sessionId = bridge.replies('start_recording_stream').at(-1).ok;
    // SQLite cannot create its rollback journal where a folder of that name stands: the library row cannot be written.
    const journal = join(root, 'home', 'Sonvale', 'sonvale.db-journal');
    await mkdir(journal);
    try {
      await dock(page).getByRole('button', { name: 'Finish and save' }).click();
      await toast(page, 'Could not complete the save.').waitFor();
    } finally {
      await rmdir(journal);
    }
    assert.ok(bridge.replies('finalize_recording').at(-1).err, 'the save failed in the back end');
    const files = await readdir(join(root, 'home', 'Sonvale', 'Recordings'));
    assert.ok(files.includes(`${sessionId}.wav`), `the session's audio stays for the repair: ${files}`);

    // Still locked: a start is refused without a toast, and nothing starts.
    const calls = () => bridge.calls('updates_set_capture_busy').length + bridge.calls('start_recording_stream').length;
    const before = calls();
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await page.waitForTimeout(300);
    assert.equal(calls(), before);
    assert.equal(await toast(page, 'Could not reserve the capture').count(), 0);

    await retryCaptureRelease(page);
    assert.equal(bridge.calls('abort_recording').length, 0, 'the retry discards nothing');

    await start(page);
    await finish(page);
    assert.ok((await readdir(join(root, 'home', 'Sonvale', 'Recordings'))).includes(`${sessionId}.wav`));
    await page.close();
  });

  it('the settings window follows the shared credits: a purchase shows while it is open; "Try wiki" closes it', async () => {
    cloud.state.balance_mc = 12_340;
    const { page } = await openMain((call) => (call.cmd === 'open_url' ? { ok: null } : undefined));
    await page.evaluate(async () => {
      window.__sonvale.settings.updateSection('transcription', { provider: 'cloud' });
      await window.__sonvale.settings.settled();
    });
    try {
      await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
      const settings = page.locator('[data-testid="settings-window"]');
      await settings.locator('button[data-section="transcription"]').click();
      const balance = settings.locator('.credit-block__balance');
      await balance.getByText('12.3 credits').waitFor();

      await settings.getByRole('button', { name: 'Buy credits' }).click();
      // The pack list opens inside the section, not under the navigation column.
      const packs = await settings.getByTestId('credit-packs').boundingBox();
      const section = await settings.locator('.settings__content').boundingBox();
      assert.ok(packs.x >= section.x && packs.x + packs.width <= section.x + section.width, 'the pack list leaves its section');
      await settings.getByRole('button', { name: /^Buy 50 credits for / }).click();
      await settings.getByText('Waiting for your payment…').waitFor();
      cloud.state.balance_mc = 62_340;
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await balance.getByText('62.3 credits').waitFor();
      await toast(page, '50 credits added. Thanks!').waitFor();
      // The dock's credits area follows the same state.
      assert.equal(await dock(page).getByTestId('credit-pill').textContent(), '62.3 credits');

      // The version is there, never an empty "v".
      await settings.locator('button[data-section="about"]').click();
      assert.match(await settings.getByTestId('about-version').textContent(), /^v\d/);

      await settings.locator('button[data-section="projects"]').click();
      await settings.getByText('Acme wiki').first().click();
      await settings.getByRole('button', { name: 'Try wiki' }).click();
      await settings.waitFor({ state: 'detached' });
      await page.locator('[data-region="consultation"] .wiki-picker__name', { hasText: 'Acme wiki' }).waitFor();
    } finally {
      await page.evaluate(async () => {
        window.__sonvale.settings.updateSection('transcription', { provider: 'own' });
        await window.__sonvale.settings.settled();
      });
      await page.close();
    }
  });

  it('at 1280×800: the copilot column reaches the dock in both themes, the live view’s small labels read at 4.5:1, "Contraer" stays on one line', async () => {
    const { page } = await openMain();
    await page.setViewportSize({ width: 1280, height: 800 });
    await start(page);
    await liveShown(page).waitFor();
    try {
      for (const theme of ['light', 'dark']) {
        await page.evaluate((value) => document.documentElement.setAttribute('data-theme', value), theme);
        const column = await page.locator('[data-testid="copilot-column"]').boundingBox();
        const panel = await page.locator('.coach-panel').boundingBox();
        const dockBox = await dock(page).boundingBox();
        assert.ok(Math.abs(column.y + column.height - dockBox.y) <= 1, `${theme}: the column ends at ${column.y + column.height}, the dock starts at ${dockBox.y}`);
        assert.ok(Math.abs(panel.y + panel.height - (column.y + column.height)) <= 1, `${theme}: the panel stops ${column.y + column.height - panel.y - panel.height} px above the column's end`);
        for (const label of ['.live-view__eyebrow', '.live-view__sources', '.live-view__base-name']) {
          const ratio = await contrastOf(page.locator(label).first());
          assert.ok(ratio >= 4.5, `${theme}: ${label} has a contrast of ${ratio.toFixed(2)}`);
        }
      }

      await page.evaluate(() => window.__sonvale.setLocale('es'));
      const collapse = page.locator('.coach-panel__actions .coach-chip', { hasText: 'Contraer' });
      const activity = page.locator('.coach-panel__actions .coach-chip', { hasText: 'Actividad' });
      await collapse.waitFor();
      const [collapseBox, activityBox] = [await collapse.boundingBox(), await activity.boundingBox()];
      assert.ok(Math.abs(collapseBox.height - activityBox.height) <= 1, `"Contraer" is ${collapseBox.height} px high, one line is ${activityBox.height}`);
    } finally {
      await page.evaluate(() => window.__sonvale.setLocale('en'));
      await finish(page);
      await page.close();
    }
  });

  it('the setup’s wiki becomes the consultation’s; its test call shows no capture buttons, covers nothing and counts the utterances’ words', async () => {
    const { page, bridge } = await openMain();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
    const settings = page.locator('[data-testid="settings-window"]');
    await settings.locator('button[data-section="appearance"]').click();
    await settings.getByRole('button', { name: 'Run setup again' }).click();
    const wizard = page.getByTestId('onboarding');
    await wizard.waitFor();
    await wizard.getByRole('button', { name: 'Start' }).click();
    await wizard.getByRole('radio', { name: /Sonvale Cloud/ }).click();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('radio', { name: 'Use “Beta wiki”' }).click();
    const connecting = stream.nextConnection();
    try {
      await wizard.getByRole('button', { name: 'Start the test call' }).click();
      await page.locator('[data-testid="onboarding-test"]').waitFor();
      const live = await connecting;
      await dock(page).locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
      assert.equal(await dock(page).getByRole('button').filter({ hasText: /Pause|Finish and save/ }).count(), 0);

      // Smart formatting writes "$30" where the speaker said two words: the utterances hold what was said.
      live.send(
        results('It costs $30.', true, [
          { word: 'it', speaker: 0, start: 0.1, end: 0.3 },
          { word: 'costs', speaker: 0, start: 0.3, end: 0.6 },
          { word: 'thirty', speaker: 0, start: 0.6, end: 0.9 },
          { word: 'dollars', speaker: 0, start: 0.9, end: 1.3 },
        ]),
      );
      await page.locator('[data-testid="live-block"]').first().waitFor();
      // The strip hides none of the live view's header, and the speaker tags read at 4.5:1.
      const strip = await page.locator('[data-testid="onboarding-test"]').boundingBox();
      for (const part of ['.live-view__title', '.live-view__clock', '.live-view__base']) {
        assert.ok(!overlaps(strip, await page.locator(part).boundingBox()), `the test strip covers ${part}`);
      }
      const ratio = await contrastOf(page.locator('.live-view__speaker').first());
      assert.ok(ratio >= 4.5, `the speaker tag has a contrast of ${ratio.toFixed(2)}`);

      await page.getByRole('button', { name: 'Stop test' }).click();
      const result = page.locator('[data-testid="onboarding-result"]');
      await result.getByText('Transcription works (4 words heard).').waitFor();
      await dock(page).getByRole('button', { name: 'Start recording' }).waitFor();
      const card = await result.boundingBox();
      assert.ok(!overlaps(card, await dock(page).getByRole('button', { name: 'Start recording' }).boundingBox()), 'the result card covers Start');
      assert.ok(card.y + card.height <= 800, `the result card ends at ${card.y + card.height}`);
      await waitFor(() => bridge.replies('abort_recording').length > 0);
      await result.getByRole('button', { name: 'Finish' }).click();
      await result.waitFor({ state: 'detached' });

      await page.locator('[data-testid="ready-view"] .wiki-picker__name', { hasText: 'Beta wiki' }).waitFor();
      await modeButton(page, 'Consult').click();
      await page.locator('[data-region="consultation"] .wiki-picker__name', { hasText: 'Beta wiki' }).waitFor();
    } finally {
      await page.evaluate(async () => {
        window.__sonvale.settings.updateSection('transcription', { provider: 'own' });
        await window.__sonvale.settings.settled();
      });
      await page.close();
    }
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
