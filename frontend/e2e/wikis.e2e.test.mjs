// The wikis workspace and the engine panel in a real browser against
// `sonvale --headless` in a fresh home.
//
// Wikis: real wikis are created, renamed and linked to an empty temporary
// folder (no embedding model is needed for an empty folder); the open dialog
// is answered by a proxy on `/bridge`, which also injects folder changes of
// other wikis.
//
// Engine: a small fake runtime (Node) in the engine's runtime folder answers
// the runtime's routes on OLLAMA_HOST; SONVALE_OLLAMA_PORT points at a closed
// port so that nothing is adopted; the model library is a loopback fake.
//
//   SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, openSuite } from './support.mjs';

const manifest = JSON.parse(
  await readFile(new URL('../src/lib/api/commands.manifest.json', import.meta.url), 'utf8'),
).commands.map((entry) => entry.name);

// The fake runtime: `serve` on OLLAMA_HOST with tags, ps, pull (NDJSON),
// generate and delete, its models kept in memory.
const FAKE_RUNTIME = `#!/usr/bin/env node
const http = require('node:http');
if (process.argv[2] !== 'serve') process.exit(2);
const [host, port] = (process.env.OLLAMA_HOST || '127.0.0.1:11434').split(':');
const models = new Map();
let loaded = null;
const body = (req) => new Promise((resolve) => { let s = ''; req.on('data', (c) => (s += c)); req.on('end', () => resolve(s ? JSON.parse(s) : {})); });
http.createServer(async (req, res) => {
  const json = (value) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(value)); };
  if (req.method === 'GET' && req.url === '/api/tags') return json({ models: [...models.values()] });
  if (req.method === 'GET' && req.url === '/api/ps')
    return json({ models: loaded ? [{ name: loaded, size: 2000, size_vram: 0 }] : [] });
  if (req.method === 'POST' && req.url === '/api/pull') {
    const { name } = await body(req);
    res.writeHead(200, { 'content-type': 'application/x-ndjson' });
    res.write(JSON.stringify({ status: 'pulling manifest' }) + '\\n');
    res.write(JSON.stringify({ status: 'downloading', completed: 512, total: 1024 }) + '\\n');
    models.set(name, { name, size: 1536, modified_at: '2026-01-01T00:00:00Z' });
    res.end(JSON.stringify({ status: 'success' }) + '\\n');
    return;
  }
  if (req.method === 'POST' && req.url === '/api/generate') {
    const request = await body(req);
    if (!models.has(request.model)) { res.writeHead(404); return res.end(JSON.stringify({ error: 'model not found' })); }
    loaded = request.model;
    res.writeHead(200, { 'content-type': 'application/x-ndjson' });
    for (const piece of ['Ask', ' about', ' pricing']) res.write(JSON.stringify({ response: piece, done: false }) + '\\n');
    return res.end(JSON.stringify({ response: '', done: true }) + '\\n');
  }
  if (req.method === 'DELETE' && req.url === '/api/delete') {
    const { name, model } = await body(req);
    models.delete(name ?? model);
    if (loaded === (name ?? model)) loaded = null;
    return json({});
  }
  res.writeHead(404);
  res.end();
}).listen(Number(port), host);
`;

const LIBRARY_PAGE =
  '<li x-test-model><div x-test-model-title title="qwen2.5"></div><p class="text-md">Qwen family</p>' +
  '<span x-test-capability>tools</span><span x-test-size>0.5b</span><span x-test-size>7b</span>' +
  '<span x-test-pull-count>1M</span></li>';

describe('wikis and engine screens in the browser', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let library;
  let emptyFolder;

  before(async () => {
    library = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(LIBRARY_PAGE);
    });
    await new Promise((resolve) => library.listen(0, '127.0.0.1', resolve));
    const closed = createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const closedPort = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));

    suite = await openSuite('wikis', async (root) => {
      emptyFolder = join(root, 'linked');
      await mkdir(emptyFolder);
      const runtimeBin = join(root, 'data', 'sonvale', 'engine', 'runtime', 'bin');
      await mkdir(runtimeBin, { recursive: true });
      await writeFile(join(runtimeBin, 'ollama'), FAKE_RUNTIME);
      await chmod(join(runtimeBin, 'ollama'), 0o755);
      return {
        env: {
          SONVALE_OLLAMA_PORT: String(closedPort),
          SONVALE_OLLAMA_LIBRARY_BASE: `http://127.0.0.1:${library.address().port}`,
        },
      };
    });
  });

  after(async () => {
    await suite?.close();
    library?.close();
  });

  const openMain = (answer) => suite.openMain(answer);

  it('creates, renames and links a wiki; folder changes of other wikis reload nothing', async () => {
    const folders = new Map();
    const { page, bridge } = await openMain((call) => {
      if (call.cmd === 'open_file_dialog') return { ok: emptyFolder };
      // Until the back end has linked folders, the proxy keeps them.
      if (manifest.includes(call.cmd)) return null;
      if (call.cmd === 'rag_list_folders') return { ok: folders.get(call.args.projectId) ?? [] };
      if (call.cmd === 'rag_link_folder') {
        const folder = {
          id: 'f-1',
          projectId: call.args.projectId,
          path: call.args.directoryPath,
          status: 'watching',
          lastSyncedAt: '2026-01-01T10:00:00+00:00',
          lastError: null,
          documentCount: 0,
          errorCount: 0,
        };
        folders.set(call.args.projectId, [folder]);
        return { ok: folder };
      }
      return null;
    });
    await page.getByRole('button', { name: 'Wikis' }).click();
    const workspace = page.locator('[data-testid="wikis-workspace"]');
    await workspace.getByText('Create a wiki to get started.').waitFor();
    await workspace.getByRole('button', { name: 'New wiki' }).click();
    await workspace.locator('.wikis__name', { hasText: 'Wiki 1' }).waitFor();
    await workspace.locator('[aria-label="Sync status"]', { hasText: 'No connected folders' }).waitFor();

    await workspace.locator('summary', { hasText: 'Advanced tools' }).click();
    const name = workspace.getByLabel('Wiki name');
    await name.fill('  Handbook  ');
    await name.blur();
    await workspace.locator('.wikis__item-name', { hasText: 'Handbook' }).waitFor();
    const saved = await page.evaluate(() => window.__sonvale.callCommand('rag_list_projects'));
    assert.deepEqual(
      saved.map((wiki) => [wiki.name, wiki.color]),
      [['Handbook', '#38bdf8']],
    );

    await workspace.getByRole('button', { name: 'Link folder' }).click();
    await workspace.locator('.wiki-folder__path', { hasText: emptyFolder.split('/').pop() }).waitFor();
    await workspace.locator('[aria-label="Sync status"]', { hasText: 'Wiki up to date' }).waitFor();
    assert.deepEqual(bridge.calls('open_file_dialog').map((call) => call.args), [
      { multiple: false, directory: true, filters: [] },
    ]);

    // The back end's own watcher also announces this wiki's folders now and
    // then: each of those may reload, the other wiki's notice may not.
    const [wiki] = await page.evaluate(() => window.__sonvale.callCommand('rag_list_projects'));
    const ownNotices = () => bridge.events('rag:folders-changed').filter((e) => e.payload?.projectId === wiki.id).length;
    const reloads = () => bridge.calls('rag_list_folders').length;
    await page.waitForTimeout(500);
    const [noticesBefore, reloadsBefore] = [ownNotices(), reloads()];
    await page.evaluate(() => {
      window.__sonvale.emitEvent('rag:folders-changed', { projectId: 'another-wiki' });
    });
    await page.waitForTimeout(300);
    assert.ok(reloads() - reloadsBefore <= ownNotices() - noticesBefore, JSON.stringify(bridge.log.slice(-6)));

    await workspace.getByRole('button', { name: 'Back to the session' }).click();
    await page.getByRole('button', { name: 'Wikis' }).waitFor();
    assert.deepEqual(suite.pageErrors, []);
    await page.close();
  });

  it('brings the installed engine to running, tests, deletes and picks a model', async () => {
    const { page, bridge } = await openMain();
    await page.evaluate(() =>
      window.__sonvale.callCommand('save_config', {
        config: {
          onboarding: { completedAt: '2026-01-01T00:00:00Z', skipped: true },
          aiCoach: { provider: 'local', providers: {} },
        },
      }),
    );
    await page.reload();
    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
    await page.locator('.settings__nav-item[data-section="coach"]').click();
    const panel = page.locator('[data-testid="engine-panel"]');
    await panel.getByText('Installed · no models').waitFor();

    await panel.getByRole('button', { name: 'Download qwen2.5:3b-instruct-q4_K_M' }).click();
    await page.locator('[data-testid="engine-panel"][data-state="running"]').waitFor();
    await panel.getByText('Downloaded models · 1').waitFor();
    await panel.getByText('active: qwen2.5:3b-instruct-q4_K_M').waitFor();
    const order = bridge.log
      .filter((entry) => entry.dir === 'call' && /engine_(start|pull_model|set_model|warmup)$/.test(entry.cmd))
      .map((entry) => entry.cmd);
    assert.deepEqual(order, ['engine_start', 'engine_pull_model', 'engine_set_model', 'engine_warmup']);

    await panel.getByRole('button', { name: 'Test qwen2.5:3b-instruct-q4_K_M' }).click();
    await panel.locator('[data-testid="engine-benchmark"]', { hasText: '3 tokens' }).waitFor();
    assert.equal(await panel.locator('.eng-bench__output').textContent(), 'Ask about pricing');

    await panel.getByRole('button', { name: 'Delete qwen2.5:3b-instruct-q4_K_M' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(bridge.calls('engine_delete_model').length, 0);
    await panel.getByRole('button', { name: 'Delete qwen2.5:3b-instruct-q4_K_M' }).click();
    await page.getByRole('alertdialog').locator('.button--danger').click();
    await panel.locator('.eng-models').waitFor({ state: 'detached' });
    assert.equal(bridge.calls('engine_delete_model').length, 1);

    await panel.locator('.eng-chooser').click();
    const browser = page.getByRole('dialog', { name: 'Model catalog' });
    const refresh = browser.getByRole('button', { name: 'Refresh' });
    // The host comes with the back end's answer.
    await browser.locator('button[title^="Refresh from 127.0.0.1:"]').waitFor();
    assert.match(await refresh.getAttribute('title'), /^Refresh from 127\.0\.0\.1:\d+$/);
    await browser.locator('[data-testid="mb-entry"]', { hasText: 'qwen2.5' }).waitFor();
    const pulls = bridge.calls('engine_pull_model').length;
    await browser.locator('.mb-chip', { hasText: /^0\.5b/ }).click();
    await browser.waitFor({ state: 'detached' });
    await panel.locator('.eng-chooser', { hasText: 'qwen2.5:0.5b' }).waitFor();
    const config = await page.evaluate(() => window.__sonvale.callCommand('get_config'));
    assert.equal(config.aiCoach.providers.local.model, 'qwen2.5:0.5b');
    assert.equal(config.aiCoach.provider, 'local');
    assert.equal(bridge.calls('engine_pull_model').length, pulls);

    await panel.getByRole('button', { name: 'Stop engine' }).click();
    await panel.getByText('Installed · no models').waitFor();
    await panel.getByRole('button', { name: 'Download qwen2.5:0.5b' }).waitFor();
    assert.deepEqual(suite.pageErrors, []);
    await page.close();
  });
});
