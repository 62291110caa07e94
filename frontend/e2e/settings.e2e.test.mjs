// The settings window and the first-run setup in a real browser against
// `sonvale --headless`: the maker's cloud (credits and updates) and an
// OpenAI-compatible server are fakes on loopback, the microphone is
// Chromium's fake device, and the folder chooser is answered on `/bridge`.
//
//   SONVALE_BIN=build/sonvale scripts/pulse-test-env.sh run npm run test:browser

import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, fakeMicrophoneArgs, openSuite, tonePcm, waitFor, writeWav } from './support.mjs';

const GOOD_KEY = 'sk-good';

/** The maker's cloud and an OpenAI-compatible server, both scriptable. */
async function startFakeServices() {
  const state = {
    credits: { balance_mc: 12_340, balance_credits: 12.34, estimate: { live_seconds: 3660, file_seconds: 59 } },
    release: null,
    requests: [],
  };
  const server = createServer((request, response) => {
    state.requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization });
    if (request.url === '/v1/credits') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(
        JSON.stringify({
          ...state.credits,
          rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
          cloud_paused: false,
          orv_mc_per_call: 1,
        }),
      );
      return;
    }
    if (request.url.startsWith('/v1/updates/')) {
      if (!state.release) {
        response.writeHead(204);
        response.end();
        return;
      }
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify(state.release));
      return;
    }
    if (request.url === '/compat/v1/chat/completions' && request.method === 'POST') {
      request.resume();
      if (request.headers.authorization !== `Bearer ${GOOD_KEY}`) {
        response.writeHead(401, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ error: { message: 'Incorrect API key provided: that key is not valid here' } }));
        return;
      }
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end('data: {"choices":[{"delta":{"content":"OK"}}]}\n\ndata: [DONE]\n\n');
      return;
    }
    response.writeHead(404);
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { state, server, base: `http://127.0.0.1:${server.address().port}` };
}

describe('settings and first-run setup in the browser', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let root;
  let services;
  let pageErrors;

  async function settingsFile() {
    return JSON.parse(await readFile(join(root, 'data', 'Sonvale', 'appConfig.json'), 'utf8'));
  }

  before(async () => {
    services = await startFakeServices();
    suite = await openSuite('settings', async (folder) => {
      const micWav = join(folder, 'mic.wav');
      await writeWav(micWav, tonePcm(440, 3));
      // Empty, so that linking it needs no embedding model.
      await mkdir(join(folder, 'wiki-folder'), { recursive: true });
      return {
        env: { SONVALE_API_BASE: services.base, SONVALE_DEVICE_TOKEN: 'device-token' },
        browserArgs: fakeMicrophoneArgs(micWav),
      };
    });
    ({ root, pageErrors } = suite);
    await suite.context.grantPermissions(['microphone'], { origin: suite.origin });
  });

  after(async () => {
    await suite?.close();
    services?.server.close();
  });

  const openMain = (answer) => suite.openMain(answer);

  async function openSection(page, id) {
    // A window closed just before is still playing its exit.
    await page.locator('[data-testid="settings-window"][data-state="closing"]').waitFor({ state: 'detached' });
    if ((await page.locator('[data-testid="settings-window"]').count()) === 0) {
      await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
    }
    await page.locator(`button[data-section="${id}"]`).click();
    await page.locator(`.settings__content[data-section="${id}"]`).waitFor();
  }

  it('writes nothing by opening; keys and the template only when their field is left', async () => {
    const { page, bridge } = await openMain();
    const saves = () => bridge.calls('save_config');
    const before = saves().length;
    for (const id of ['transcription', 'coach', 'resumen', 'naming', 'recording', 'appearance', 'hotkeys', 'about']) {
      await openSection(page, id);
    }
    await page.waitForTimeout(300);
    assert.equal(saves().length, before, 'opening the sections saved the settings');

    await openSection(page, 'transcription');
    await page.getByRole('radio', { name: 'Your own Deepgram key' }).check();
    await page.locator('#settings-deepgram-key').waitFor();
    await waitFor(() => saves().length === before + 1);
    const afterProvider = saves().length;
    await page.locator('#settings-deepgram-key').pressSequentially('dg_secret_key', { delay: 10 });
    await page.waitForTimeout(300);
    assert.equal(saves().length, afterProvider, 'typing the key saved the settings');
    await page.locator('#settings-deepgram-key').press('Tab');
    await waitFor(() => saves().length === afterProvider + 1);
    assert.equal(saves().at(-1).args.config.transcription.apiKey, 'dg_secret_key');
    assert.equal(await page.locator('#settings-deepgram-key').getAttribute('type'), 'password');
    // The key went to the credential store, not into the settings file.
    await waitFor(async () => (await settingsFile()).transcription?.provider === 'own');
    assert.ok(!JSON.stringify(await settingsFile()).includes('dg_secret_key'));

    await openSection(page, 'resumen');
    const template = page.locator('#settings-summary-template');
    await template.fill('');
    await template.pressSequentially('Notes on {transcript}', { delay: 10 });
    const afterTyping = saves().length;
    await page.waitForTimeout(300);
    assert.equal(saves().length, afterTyping);
    await template.press('Tab');
    await waitFor(() => saves().length > afterTyping);
    assert.equal(saves().at(-1).args.config.meetingSummary.executivePromptTemplate, 'Notes on {transcript}');
    await page.close();
  });

  it('shows the credits from the cloud, and none left', async () => {
    services.state.credits = { balance_mc: 12_340, balance_credits: 12.34, estimate: { live_seconds: 3660, file_seconds: 59 } };
    const { page } = await openMain();
    await openSection(page, 'transcription');
    await page.getByRole('radio', { name: 'Sonvale Cloud' }).check();
    const block = page.locator('[data-testid="credit-block"]');
    await block.getByText('12.3 credits').waitFor();
    await block.getByText('About 1 h 1 min of live transcription or under 1 min of audio files.').waitFor();
    assert.ok(services.state.requests.some((r) => r.url === '/v1/credits' && r.authorization === 'Bearer device-token'));

    services.state.credits = { balance_mc: 0, balance_credits: 0, estimate: { live_seconds: 0, file_seconds: 0 } };
    await page.keyboard.press('Escape');
    await openSection(page, 'transcription');
    await block.getByText('No credits left').waitFor();
    await block.getByText('Buy credits, or switch to your own Deepgram key.').waitFor();
    await page.close();
  });

  it('tests the AI service: a refused key shows its error, an accepted one "✓ OK"', async () => {
    const { page, bridge } = await openMain();
    await openSection(page, 'coach');
    await page.locator('#coach-provider').selectOption('openai-compat');
    await page.locator('#coach-url').fill(`${services.base}/compat`);
    await page.locator('#coach-url').press('Tab');
    await page.locator('#coach-api-key').fill('sk-wrong');
    await page.locator('#coach-api-key').press('Tab');
    await page.locator('#coach-model').fill('tiny');
    await page.locator('#coach-model').press('Tab');
    await page.getByRole('button', { name: 'Test', exact: true }).click();
    const result = page.locator('[data-testid="coach-test-result"]');
    await result.waitFor();
    const refused = await result.textContent();
    assert.match(refused, /^✕ /);
    assert.ok(refused.length <= 42, refused);
    assert.ok((await result.getAttribute('title')).length >= refused.length - 2);

    await page.locator('#coach-api-key').fill(GOOD_KEY);
    await page.locator('#coach-api-key').press('Tab');
    await page.getByRole('button', { name: 'Test', exact: true }).click();
    await page.locator('[data-testid="coach-test-result"]', { hasText: '✓ OK' }).waitFor();
    const call = bridge.calls('ai_coach_test_connection').at(-1);
    assert.deepEqual(call.args.providerCfg, {
      kind: 'openai-compat',
      url: `${services.base}/compat`,
      apiKey: GOOD_KEY,
      model: 'tiny',
    });
    await page.close();
  });

  it('lists Chromium’s fake microphones and keeps the choice in local storage', async () => {
    const { page } = await openMain();
    await openSection(page, 'recording');
    const select = page.getByLabel('Input microphone');
    await waitFor(async () => (await select.locator('option').count()) > 1);
    const values = await select.locator('option').evaluateAll((options) => options.map((o) => o.value));
    assert.equal(values[0], '');
    await select.selectOption(values[1]);
    assert.equal(await page.evaluate(() => localStorage.getItem('sonvale.micDeviceId')), values[1]);
    await select.selectOption('');
    assert.equal(await page.evaluate(() => localStorage.getItem('sonvale.micDeviceId')), null);
    await page.close();
  });

  it('checks for updates: up to date, then a newer release', async () => {
    services.state.release = null;
    const { page } = await openMain();
    await openSection(page, 'about');
    await page.getByTestId('about-version').getByText(/^v\d/).waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('Sonvale is up to date.').waitFor();
    services.state.release = {
      version: '99.0.0',
      notes: 'Faster <b>captions</b>',
      pub_date: '2026-12-01T10:00:00Z',
      url: `${services.base}/bundle.tar.gz`,
      signature: 'c2lnbmF0dXJl',
    };
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('New version: v99.0.0').waitFor();
    assert.equal(await page.getByLabel('Release notes').textContent(), 'Faster <b>captions</b>');
    await page.close();
  });

  it('walks a new user through the setup and a discarded test call', async () => {
    // A fresh settings document: the setup opens again after a reload.
    const { page: reset } = await openMain();
    await reset.evaluate(() => window.__sonvale.callCommand('save_config', { config: {} }));
    await reset.close();
    const folder = join(root, 'wiki-folder');
    services.state.credits = { balance_mc: 50_000, balance_credits: 50, estimate: { live_seconds: 3600, file_seconds: 7200 } };
    const { page, bridge } = await openMain((call) => (call.cmd === 'open_file_dialog' ? { ok: folder } : null));
    const wizard = page.getByTestId('onboarding');
    await wizard.waitFor();
    assert.equal(await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').count(), 0);

    await wizard.getByRole('button', { name: 'Español' }).click();
    await wizard.getByRole('button', { name: 'Empezar' }).click();
    await wizard.getByRole('button', { name: 'English' }).waitFor({ state: 'detached' });
    await page.evaluate(() => window.__sonvale.setLocale('en'));
    await wizard.getByRole('radio', { name: /Sonvale Cloud/ }).click();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByText('Meet the Tavrel').waitFor();
    await waitFor(async () => (await settingsFile()).aiCoach?.enabled === true);
    await wizard.getByRole('button', { name: 'Continue' }).click();

    await wizard.getByRole('radio', { name: /Use a folder/ }).click();
    await wizard.getByText(`Folder: ${folder}`).waitFor();
    await wizard.getByRole('button', { name: 'Start the test call' }).click();
    await waitFor(() => bridge.replies('rag_link_folder').length > 0);
    assert.equal(bridge.calls('rag_create_project').at(-1).args.input.name, 'wiki-folder');
    assert.equal(bridge.calls('rag_link_folder').at(-1).args.directoryPath, folder);
    const linked = bridge.replies('rag_link_folder').at(-1);
    if (linked.err !== undefined) {
      // The project made for the folder is deleted again, and the user may go on without a wiki.
      const created = bridge.replies('rag_create_project').at(-1).ok.id;
      await waitFor(() => bridge.calls('rag_delete_project').some((call) => call.args.id === created));
      await wizard.getByText(/^The wiki could not be prepared: /).waitFor();
      await wizard.getByRole('button', { name: 'Continue without a wiki' }).click();
    }
    await page.locator('[data-testid="onboarding-test"]').waitFor();
    await page.getByRole('button', { name: 'Stop test' }).click();
    const result = page.locator('[data-testid="onboarding-result"]');
    await result.getByText('The test call is not saved.').waitFor();
    await waitFor(() => bridge.replies('abort_recording').length > 0);
    await result.getByRole('button', { name: 'Finish' }).click();
    await waitFor(async () => typeof (await settingsFile()).onboarding?.completedAt === 'string');
    assert.equal((await settingsFile()).onboarding.skipped, false);
    assert.equal(bridge.calls('finalize_recording').length, 0);
    assert.deepEqual(await page.evaluate(() => window.__sonvale.callCommand('load_recordings', {})), []);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });
});
