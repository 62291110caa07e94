// The library sidebar on the real back end in a fresh home: projects and
// drag-and-drop filing, deleting a filtered project, deleting a selection,
// an import transcribed by a fake Deepgram, and a meeting summary from a fake
// OpenAI-compatible server named in the settings.
//
//   SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, fakeMicrophoneArgs, ipcClient, launchBrowser, openSuite, proxyBridge, tonePcm, writeWav } from './support.mjs';

/** A loopback HTTP server that records each request and answers with `handler`. */
async function fakeServer(handler) {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const request = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) };
      requests.push(request);
      handler(request, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, requests, base: `http://127.0.0.1:${server.address().port}` };
}

const SUMMARY = '## Decisions\n- Ship **Friday**\n\n| Action | Owner |\n|---|---|\n| Deploy | <b>Ana</b> |';

describe('library in the browser', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let root;
  let backend;
  let ipc;
  let deepgram;
  let openai;
  let pageErrors;

  before(async () => {
    deepgram = await fakeServer((_req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ results: { channels: [{ alternatives: [{ transcript: 'hello from the fake service' }] }] } }));
    });
    openai = await fakeServer((_req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: SUMMARY } }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
    suite = await openSuite('library', async () => ({ env: { SONVALE_DEEPGRAM_BASE: deepgram.base } }));
    ({ root, backend, pageErrors } = suite);
    ipc = ipcClient(backend.url);

    const sources = join(root, 'sources');
    await mkdir(sources);
    for (const name of ['alpha', 'bravo', 'charlie']) {
      const path = join(sources, `${name}.wav`);
      await writeWav(path, tonePcm(440, 1));
      await ipc('import_audio_file', { sourcePath: path });
    }
  });

  after(async () => {
    await suite?.close();
    deepgram?.server.close();
    openai?.server.close();
    assert.deepEqual(pageErrors ?? [], []);
  });

  const openMain = (answer) => suite.openMain(answer);

  const sidebar = (page) => page.locator('[data-testid="library-sidebar"]');
  const toast = (page, text) => page.locator('.toast', { hasText: text });
  const node = (page, name) => page.locator('[data-testid="folder-node"]', { hasText: name });
  const row = (page, title) => page.locator('[data-testid="recording-row"]', { hasText: title });
  const folderNamed = async (name) => (await ipc('folder_list')).find((f) => f.name === name);
  const stored = async (title) => (await ipc('load_recordings')).find((r) => r.title === title);

  async function createProject(page, name, parent) {
    if (parent) {
      await node(page, parent).hover();
      await page.getByRole('button', { name: `New sub-project in ${parent}` }).click();
    } else {
      await sidebar(page).getByRole('button', { name: 'New project', exact: true }).click();
    }
    await page.getByPlaceholder('Client, team or topic').fill(name);
    await page.getByRole('button', { name: 'Create', exact: true }).click();
    await node(page, name).waitFor();
  }

  it('lists the library alike when every frame is parsed on the frame parser thread', async () => {
    const { page } = await openMain();
    try {
      // Every text frame counts as large: replies and events all come back through the worker.
      await page.addInitScript(() => window.localStorage.setItem('sonvale.largeFrameLength', '1'));
      await page.reload();
      await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
      const expected = await ipc('load_recordings');
      await sidebar(page).locator('[data-testid="recording-count"]', { hasText: String(expected.length).padStart(2, '0') }).waitFor();
      for (const recording of expected) await row(page, recording.title).locator('.mini-wave__bars').waitFor();
      assert.ok(page.workers().some((worker) => /frameParser\.worker/.test(worker.url())), 'no frame parser worker started');
      const listed = await page.evaluate(() => window.__sonvale.callCommand('load_recordings'));
      assert.deepEqual(listed, expected);
      assert.ok(listed.every((recording) => Array.isArray(recording.previewPeaks) && recording.previewPeaks.length > 16));
    } finally {
      await page.evaluate(() => window.localStorage.removeItem('sonvale.largeFrameLength'));
      await page.close();
    }
  });

  it('files a recording by dragging it onto a project; deleting the filtered project moves both up', async () => {
    const { page } = await openMain();
    await sidebar(page).locator('[data-testid="recording-count"]', { hasText: '03' }).waitFor();
    await createProject(page, 'Clients');
    await createProject(page, 'Acme', 'Clients');
    const clients = await folderNamed('Clients');
    const acme = await folderNamed('Acme');
    assert.equal(acme.parentId, clients.id);

    await row(page, 'alpha').dragTo(node(page, 'Acme'));
    await toast(page, '1 recording moved to Clients/Acme').waitFor();
    assert.equal((await stored('alpha')).folderId, acme.id);

    await node(page, 'Acme').getByRole('button', { name: 'Acme', exact: true }).click();
    await page.locator('[data-testid="recording-row"]').first().waitFor();
    assert.equal(await page.locator('[data-testid="recording-row"]').count(), 1);

    await node(page, 'Acme').hover();
    await page.getByRole('button', { name: 'Delete Acme' }).click();
    await page.getByText('Recordings and sub-projects in "Acme" move to Clients. No recording is deleted.').waitFor();
    await page.getByRole('button', { name: 'Delete project' }).click();
    await node(page, 'Acme').waitFor({ state: 'detached' });
    await sidebar(page).locator('.tree-node[aria-selected="true"]', { hasText: 'Clients' }).waitFor();
    await row(page, 'alpha').waitFor();
    assert.equal((await stored('alpha')).folderId, clients.id);
    await page.close();
  });

  it('deletes the checked recordings after confirmation', async () => {
    const { page } = await openMain();
    await sidebar(page).locator('[data-testid="recording-count"]', { hasText: '03' }).waitFor();
    await sidebar(page).getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByRole('checkbox', { name: 'Select bravo' }).check();
    await page.getByRole('checkbox', { name: 'Select charlie' }).check();
    await page.getByRole('button', { name: 'Delete selected' }).click();
    await page.getByText('Delete 2 recordings?').waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await toast(page, '2 recordings deleted').waitFor();
    await sidebar(page).locator('[data-testid="recording-count"]', { hasText: '01' }).waitFor();
    assert.deepEqual((await ipc('load_recordings')).map((r) => r.title), ['alpha']);
    await page.close();
  });

  it('imports through the open dialog and transcribes at once when the transcription settings say so', async () => {
    await ipc('save_config', { config: { transcription: { provider: 'own', apiKey: 'dg-key', language: 'en' } } });
    await ipc('save_transcription_config', { config: { autoTranscribe: true } });
    const source = join(root, 'sources', 'delta.wav');
    await writeWav(source, tonePcm(220, 1));
    const { page, bridge } = await openMain((call) => (call.cmd === 'open_file_dialog' ? { ok: source } : null));
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);

    await sidebar(page).getByRole('button', { name: 'Import audio' }).click();
    await toast(page, 'Audio importado').waitFor();
    await toast(page, 'Transcription completed').waitFor();
    assert.deepEqual(bridge.calls('import_audio_file').map((c) => c.args), [{ sourcePath: source }]);
    assert.equal(deepgram.requests.length, 1);
    assert.equal(deepgram.requests[0].headers.authorization, 'Token dg-key');
    assert.equal((await stored('delta')).transcription, 'hello from the fake service');
    await sidebar(page).locator('[data-testid="recording-row"][data-selected="true"]', { hasText: 'delta' }).waitFor();
    await page.close();
  });

  it('generates a summary with the configured OpenAI-compatible server and shows it as text', async () => {
    await ipc('save_config', {
      config: {
        aiCoach: {
          enabled: true,
          provider: 'openai-compat',
          providerExplicit: true,
          providers: { 'openai-compat': { url: openai.base, apiKey: 'compat-key', model: 'tiny-model' } },
          timeoutMs: 30000,
        },
      },
    });
    const { page, bridge } = await openMain();
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    await row(page, 'delta').click();
    const dialog = page.locator('[data-testid="summary-dialog"]');
    await dialog.getByRole('button', { name: 'Generate summary' }).click();
    await page.locator('[data-testid="summary-dialog"][data-mode="display"]').waitFor();
    await toast(page, 'Summary generated').waitFor();

    assert.equal(openai.requests.length, 1);
    assert.equal(openai.requests[0].url, '/v1/chat/completions');
    assert.equal(openai.requests[0].headers.authorization, 'Bearer compat-key');
    assert.equal(JSON.parse(openai.requests[0].body).model, 'tiny-model');
    assert.equal(bridge.calls('generate_meeting_summary')[0].args.timeoutMs, 90000);
    assert.equal(await dialog.locator('.markdown h2').textContent(), 'Decisions');
    assert.equal(await dialog.locator('.markdown strong').textContent(), 'Friday');
    assert.equal(await dialog.locator('.markdown b').count(), 0);
    assert.equal(await dialog.locator('.markdown td').nth(1).textContent(), '<b>Ana</b>');
    assert.equal((await stored('delta')).meetingSummary.content, SUMMARY);
    await page.close();
  });

  it('after a recording with the fake microphone lists it first, selected, and offers the summary', async () => {
    const micRoot = join(root, 'mic');
    await mkdir(micRoot);
    const micWav = join(micRoot, 'mic.wav');
    await writeWav(micWav, tonePcm(440, 5));
    const micContext = await launchBrowser(micRoot, fakeMicrophoneArgs(micWav));
    try {
      const page = micContext.pages()[0] ?? (await micContext.newPage());
      page.on('pageerror', (error) => pageErrors.push(String(error)));
      const bridge = await proxyBridge(page);
      await page.goto(backend.url);
      await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
      await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
      const before = (await ipc('load_recordings')).length;
      const dock = page.locator('[data-testid="capture-dock"]');
      await dock.getByRole('button', { name: 'Start recording' }).click();
      await dock.locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
      await page.waitForTimeout(1200);
      await dock.getByRole('button', { name: 'Finish and save' }).click();
      await toast(page, 'Recording saved').waitFor();
      // Toasts stand above the dock, never over its buttons.
      const toastBox = await toast(page, 'Recording saved').boundingBox();
      const dockBox = await dock.boundingBox();
      assert.ok(toastBox.y + toastBox.height <= dockBox.y, `toast ${JSON.stringify(toastBox)}, dock ${JSON.stringify(dockBox)}`);

      const saved = bridge.replies('finalize_recording')[0].ok;
      assert.match(saved.title, /^grabacion-/);
      const first = sidebar(page).locator('[data-testid="recording-row"]').first();
      assert.equal(await first.getAttribute('data-id'), saved.id);
      assert.equal(await first.getAttribute('data-selected'), 'true');
      await page.locator('[data-testid="summary-dialog"][data-mode="prompt"]').waitFor();
      await sidebar(page).locator('[data-testid="recording-count"]', { hasText: String(before + 1).padStart(2, '0') }).waitFor();
      // Without live text nothing is stored after the save and no title is asked for.
      for (const cmd of ['update_recording_transcription', 'update_recording_utterances', 'suggest_title_from_transcript']) {
        assert.equal(bridge.calls(cmd).length, 0, cmd);
      }
    } finally {
      await micContext.close();
    }
  });
});
