// Tavrel in a real browser against `sonvale --headless`: a suggestion streamed
// from a loopback OpenAI-compatible server into a card and the widget's mirror,
// an answer with citations and markup with its source viewer, and a question
// cancelled by a mode switch. The live transcript is written into the
// copilot's transcript source through the page's test hook, where the live
// captions put it.
//
//   scripts/pulse-test-env.sh run env SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, fakeMicrophoneArgs, openSuite, tonePcm, writeWav } from './support.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** An OpenAI-compatible chat server streaming `pieces` as server-sent events, one every 80 ms. */
async function startModelServer(pieces) {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', async () => {
      requests.push({ path: request.url, auth: request.headers.authorization, body: JSON.parse(body || '{}') });
      if (!request.url.endsWith('/chat/completions')) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      for (const piece of pieces) {
        response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] })}\n\n`);
        await sleep(80);
      }
      response.write('data: [DONE]\n\n');
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Sits on the page's `/bridge`: `answer(call)` may answer a call itself
 * ({ok} / {err}), hold it ({hold: true}; `release` answers it later), or let
 * it through (undefined).
 */
async function routeBridge(page, answer) {
  const calls = [];
  const held = new Map();
  let client = null;
  await page.routeWebSocket(/\/bridge(\?|$)/, (ws) => {
    client = ws;
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      let frame = null;
      if (typeof message === 'string' && message.startsWith('{')) frame = JSON.parse(message);
      if (frame && typeof frame.cmd === 'string') {
        calls.push(frame);
        const reply = answer(frame);
        if (reply?.hold) {
          held.set(frame.cmd, frame.id);
          return;
        }
        if (reply) {
          ws.send(JSON.stringify({ id: frame.id, ...reply }));
          return;
        }
      }
      server.send(message);
    });
    server.onMessage((message) => ws.send(message));
  });
  return {
    calls: (cmd) => calls.filter((call) => call.cmd === cmd),
    release(cmd, reply) {
      const id = held.get(cmd);
      assert.notEqual(id, undefined, `no held ${cmd}`);
      held.delete(cmd);
      client.send(JSON.stringify({ id, ...reply }));
    },
  };
}

describe('Tavrel in the main window', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let model;
  let pageErrors;

  before(async () => {
    assert.ok(process.env.PULSE_SERVER, 'PULSE_SERVER is not set: run the browser tests under scripts/pulse-test-env.sh run');
    model = await startModelServer(['Ask about ', '**seat** ', 'counts.']);
    suite = await openSuite('copilot', async (root) => {
      const micWav = join(root, 'mic.wav');
      await writeWav(micWav, tonePcm(440, 20));
      return {
        settings: {
          aiCoach: {
            enabled: true,
            automatic: false,
            ragEnabled: true,
            provider: 'openai-compat',
            providerExplicit: true,
            providers: { 'openai-compat': { url: model.url, apiKey: 'test-key', model: 'fake-model' } },
          },
        },
        browserArgs: fakeMicrophoneArgs(micWav),
      };
    });
    ({ pageErrors } = suite);
  });

  after(async () => {
    await suite?.close();
    await model?.close();
  });

  // Its own bridge proxy: this suite holds calls back, which proxyBridge does not.
  async function openMain(answer = () => undefined) {
    const page = await suite.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    if (process.env.DEBUG_COPILOT) page.on('console', (m) => console.log('PAGE', m.type(), m.text()));
    const bridge = await routeBridge(page, answer);
    await page.goto(`${suite.origin}/`);
    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    await page.locator('.coach-panel').waitFor();
    return { page, bridge };
  }

  const panel = (page) => page.locator('.coach-panel');

  it('streams a suggestion from the model into a card and mirrors it for the widget', async () => {
    const { page } = await openMain();
    const dock = page.locator('[data-testid="capture-dock"]');
    await dock.getByRole('button', { name: 'Start recording' }).click();
    await dock.locator('[data-testid="dock-state"]', { hasText: 'Recording' }).waitFor();
    await page.evaluate(() => {
      window.__sonvale.copilot.transcript.finalTranscript.value =
        'How many seats does the premium plan include for a team of fifty?';
    });
    await panel(page).getByRole('button', { name: 'Suggest now' }).click();
    const card = panel(page).locator('.coach-card').first();
    await card.locator('.coach-card__status', { hasText: 'Answer ready' }).waitFor();
    assert.equal(await card.locator('strong').textContent(), 'seat');
    assert.match(await card.textContent(), /Ask about seat counts\./);

    const request = model.requests.at(-1);
    assert.equal(request.auth, 'Bearer test-key');
    assert.equal(request.body.model, 'fake-model');
    assert.match(JSON.stringify(request.body.messages), /premium plan include/);

    // The mirror is sent as the card changes; its last state may still be on its way.
    let mirror = [];
    for (let i = 0; i < 50; i += 1) {
      mirror = await page.evaluate(() => window.__sonvale.callCommand('get_coach_suggestions'));
      if (mirror[0]?.status === 'complete') break;
      await sleep(50);
    }
    assert.equal(mirror.length, 1);
    assert.deepEqual(Object.keys(mirror[0]), ['id', 'text', 'createdAt', 'status']);
    assert.equal(mirror[0].text, 'Ask about **seat** counts.');
    assert.equal(mirror[0].status, 'complete');

    await dock.getByRole('button', { name: 'Finish and save' }).click();
    await dock.locator('[data-testid="dock-state"]', { hasText: 'Ready to record' }).waitFor();
    await page.close();
  });

  const answerWithCitations = {
    answer: [
      '## Premium <img src=x onerror="window.__pwned=1">',
      'It costs **30 €** per seat [Prices.md#3]; setup is free [Prices.md#7].',
      '[open me](javascript:window.__pwned=2)',
    ].join('\n'),
    rag: {
      projectId: null,
      projectName: null,
      projectPrompt: null,
      query: 'premium price',
      context: 'Prices.md#3: Premium: 30 €',
      hits: [
        {
          chunkId: 'c3',
          documentName: 'Prices.md',
          documentId: 'd1',
          chunkIndex: 3,
          sourcePath: '/docs/Prices.md',
          text: '<b>Premium</b>: 30 € per seat.',
          score: 0.12,
        },
      ],
    },
  };

  it('shows an answer with checked citations as text and opens its source', async () => {
    const { page } = await openMain((call) => (call.cmd === 'ai_coach_elaborate' ? { ok: answerWithCitations } : undefined));
    await panel(page).getByRole('button', { name: 'Consult', exact: true }).click();
    await panel(page).locator('#coach-question').fill('What does premium cost?');
    await panel(page).getByRole('button', { name: 'Ask', exact: true }).click();
    const answer = panel(page).locator('.coach-answer');
    await answer.waitFor();
    assert.equal(await answer.locator('img').count(), 0);
    assert.equal(await answer.locator('a').count(), 0);
    assert.match(await answer.textContent(), /<img src=x onerror=/);
    assert.match(await answer.textContent(), /\[Prices\.md#7\] \(unverified\)/);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);

    const citation = answer.getByRole('button', { name: 'Source 1: Prices.md, section 4' });
    await citation.click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
    assert.match(await dialog.textContent(), /1 fragment from 1 file/);
    assert.match(await dialog.locator('pre').textContent(), /<b>Premium<\/b>/);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '[1]');
    await page.close();
  });

  it('cancels a question when the mode changes and drops its late answer', async () => {
    const { page, bridge } = await openMain((call) => (call.cmd === 'ai_coach_elaborate' ? { hold: true } : undefined));
    await panel(page).getByRole('button', { name: 'Consult', exact: true }).click();
    await panel(page).locator('#coach-question').fill('What does premium cost?');
    await panel(page).getByRole('button', { name: 'Ask', exact: true }).click();
    await panel(page).getByRole('button', { name: 'Cancel consultation' }).waitFor();
    const runId = bridge.calls('ai_coach_elaborate')[0].args.input.runId;

    await panel(page).getByRole('button', { name: 'In a meeting' }).click();
    for (let i = 0; i < 50 && bridge.calls('ai_coach_cancel').length === 0; i += 1) await sleep(20);
    assert.deepEqual(bridge.calls('ai_coach_cancel').map((call) => call.args.runId), [runId]);

    bridge.release('ai_coach_elaborate', { ok: answerWithCitations });
    await sleep(200);
    assert.equal(await panel(page).locator('.coach-answer').count(), 0);
    assert.equal(await panel(page).locator('[role="alert"]').count(), 0);
    await panel(page).getByRole('button', { name: 'Activity' }).click();
    await panel(page).getByText('The consultation context changed').first().waitFor();
    await page.close();
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
