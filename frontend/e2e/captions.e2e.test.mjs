// Live captions in a real browser against `sonvale --headless`: the page
// opens its own sockets to fake streaming services on 127.0.0.1 (their
// addresses come from the back end's SONVALE_*_STREAM_BASE), the back end
// answers the cloud's token, preflight and credits from a fake REST API.
// On this computer, the tests' tiny whisper model is installed under a
// catalogue of its size (SONVALE_STT_CATALOG); it is written by the build's
// write_tiny_whisper_model (beside the executable under tests/, or
// SONVALE_TINY_MODEL_TOOL).
//
//   scripts/pulse-test-env.sh run env SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { results, startFakeCloudApi, startFakeStream } from './fakeStream.mjs';
import { BIN, fakeMicrophoneArgs, openSuite, proxyBridge, tonePcm, waitFor, writeWav } from './support.mjs';

const DEVICE_TOKEN = 'device-token-e2e';
const DEEPGRAM_KEY = 'dg-key-e2e';
const MODEL_TOOL = process.env.SONVALE_TINY_MODEL_TOOL ?? (BIN && join(dirname(BIN), 'tests', 'write_tiny_whisper_model'));

/** Installs the tiny model as "base" under `dataHome`; returns the catalogue file that makes it count. */
async function installTinyModel(root, dataHome) {
  const models = join(dataHome, 'sonvale', 'stt', 'models');
  await mkdir(models, { recursive: true, mode: 0o700 });
  const { stdout } = await promisify(execFile)(MODEL_TOOL, [join(models, 'ggml-base.bin')]);
  const catalog = join(root, 'stt-catalog.json');
  await writeFile(catalog, JSON.stringify({ base: { size: Number(stdout.trim()) } }));
  return catalog;
}

/**
 * The on-device window calls as the page sends them: a binary frame of a
 * 4-byte little-endian head length, the JSON head, then the 16 kHz body.
 */
function watchWindowCalls(page) {
  const calls = [];
  const byId = new Map();
  page.on('websocket', (socket) => {
    if (!/\/bridge(\?|$)/.test(socket.url())) return;
    socket.on('framesent', ({ payload }) => {
      if (typeof payload === 'string') return;
      const headLength = payload.readUInt32LE(0);
      const head = JSON.parse(payload.subarray(4, 4 + headLength).toString());
      if (head.cmd !== 'local_stt_transcribe_pcm') return;
      const body = payload.subarray(4 + headLength);
      let squares = 0;
      for (let i = 0; i + 1 < body.length; i += 2) squares += (body.readInt16LE(i) / 32768) ** 2;
      const call = { id: head.id, headers: head.headers, bytes: body.length, rms: Math.sqrt(squares / (body.length / 2)), at: Date.now() };
      calls.push(call);
      byId.set(head.id, call);
    });
    socket.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string' || !payload.startsWith('{"id":')) return;
      const frame = JSON.parse(payload);
      const call = byId.get(frame.id);
      if (!call) return;
      byId.delete(frame.id);
      call.reply = 'ok' in frame ? { ok: frame.ok } : { err: frame.err };
    });
  });
  return calls;
}

describe('live captions', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let deepgram;
  let cloudStream;
  let cloudApi;
  let pageErrors;

  before(async () => {
    deepgram = await startFakeStream();
    cloudStream = await startFakeStream();
    cloudApi = await startFakeCloudApi();
    suite = await openSuite('captions', async (folder) => {
      const micWav = join(folder, 'mic.wav');
      await writeWav(micWav, tonePcm(440, 10));
      return {
        env: {
          SONVALE_STT_CATALOG: await installTinyModel(folder, join(folder, 'data')),
          SONVALE_API_BASE: cloudApi.base,
          SONVALE_DEVICE_TOKEN: DEVICE_TOKEN,
          SONVALE_STREAM_BASE: cloudStream.base,
          SONVALE_DEEPGRAM_STREAM_BASE: deepgram.base,
        },
        browserArgs: fakeMicrophoneArgs(micWav),
      };
    });
    ({ pageErrors } = suite);
  });

  after(async () => {
    await suite?.close();
    await deepgram?.close();
    await cloudStream?.close();
    await cloudApi?.close();
  });

  // Its own opener: the on-device windows are caught before the bridge's log starts.
  async function openMain(transcription) {
    const page = await suite.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    const consoleLines = [];
    page.on('console', (message) => consoleLines.push(message.text()));
    const windows = watchWindowCalls(page);
    const bridge = await proxyBridge(page);
    await page.goto(`${suite.origin}/`);
    await page.locator('[data-testid="bridge-state"][data-state="connected"]').waitFor();
    await page.waitForFunction(() => window.__sonvale?.settings.loading.value === false);
    await page.evaluate((changes) => window.__sonvale.settings.updateSection('transcription', changes), transcription);
    return { page, bridge, consoleLines, windows };
  }

  const dock = (page) => page.locator('[data-testid="capture-dock"]');
  const toast = (page, text) => page.locator('.toast', { hasText: text });

  async function start(page) {
    await dock(page).getByRole('button', { name: 'Start recording' }).click();
    await page.locator('[data-testid="live-view"]').waitFor();
  }

  async function finish(page) {
    await dock(page).getByRole('button', { name: 'Finish and save' }).click();
    await toast(page, 'Recording saved').waitFor();
  }

  it('shows interim text and speaker blocks from the own-key stream, and ends it with CloseStream', async () => {
    const { page, consoleLines } = await openMain({ provider: 'own', apiKey: DEEPGRAM_KEY, language: 'es' });
    const connecting = deepgram.nextConnection();
    await start(page);
    const stream = await connecting;

    const url = new URL(stream.url, 'ws://x');
    assert.equal(url.pathname, '/v1/listen');
    assert.equal(url.searchParams.get('language'), 'es');
    assert.equal(url.searchParams.get('sample_rate'), '48000');
    assert.deepEqual(stream.protocols, ['token', DEEPGRAM_KEY]);
    assert.ok(!stream.url.includes(DEEPGRAM_KEY));

    await stream.until(() => stream.binary.length >= 5);
    assert.ok(stream.binary.every((block) => block.length === 9600), 'one 100 ms block per frame');

    stream.send(results('hola a', false));
    await page.locator('[data-testid="live-interim"]', { hasText: 'hola a' }).waitFor();
    stream.send(
      results('Hola a todos. Bien.', true, [
        { word: 'hola', speaker: 0, start: 0.1, end: 0.4 },
        { word: 'a', speaker: 0, start: 0.5, end: 0.6 },
        { word: 'todos', speaker: 0, start: 0.6, end: 0.9 },
        { word: 'bien', speaker: 1, start: 1.2, end: 1.5 },
      ]),
    );
    const blocks = page.locator('[data-testid="live-block"]');
    await blocks.nth(1).waitFor();
    assert.deepEqual(await blocks.allTextContents(), ['SP 0hola a todos', 'SP 1bien']);
    assert.equal(await page.locator('[data-testid="live-interim"]').count(), 0);

    await finish(page);
    await stream.until(() => stream.texts.some((t) => t.type === 'CloseStream'));
    await stream.until(() => stream.closed);
    assert.ok(consoleLines.every((line) => !line.includes(DEEPGRAM_KEY)), 'the key never reaches the console');
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  it('scrolls a long transcript inside its own region and follows the newest text until the user scrolls up', async () => {
    const { page } = await openMain({ provider: 'own', apiKey: DEEPGRAM_KEY, language: 'en' });
    const connecting = deepgram.nextConnection();
    await start(page);
    const stream = await connecting;
    let said = 0;
    // One speaker block per final: twelve words of one speaker, "line n" first.
    const say = () => {
      const n = said++;
      const words = [`line`, `${n}`, ...'we went through the numbers again and agreed'.split(' ')].map((word, i) => ({
        word,
        speaker: n % 2,
        start: n * 5 + i * 0.3,
        end: n * 5 + i * 0.3 + 0.2,
      }));
      stream.send(results(words.map((w) => w.word).join(' '), true, words));
    };
    const blocks = page.locator('[data-testid="live-block"]');
    const sayAndWait = async () => {
      say();
      await blocks.nth(said - 1).waitFor();
    };
    const region = page.locator('[data-testid="live-transcript"]');
    const geometry = () =>
      region.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const last = [...el.querySelectorAll('[data-testid="live-block"]')].at(-1).getBoundingClientRect();
        return {
          fromBottom: el.scrollHeight - el.scrollTop - el.clientHeight,
          scrollTop: el.scrollTop,
          overflow: el.scrollHeight - el.clientHeight,
          boxBottom: box.bottom,
          viewport: window.innerHeight,
          newestShown: last.top >= box.top && last.bottom <= box.bottom + 1,
          pageScrolled: [...document.querySelectorAll('*')].filter((e) => e !== el && e.scrollTop > 0).length,
        };
      });
    const followButton = page.getByRole('button', { name: 'Follow live' });

    for (let i = 0; i < 60; i += 1) say();
    await blocks.nth(59).waitFor();
    await waitFor(async () => (await geometry()).fromBottom <= 1);
    const long = await geometry();
    assert.ok(long.overflow > 600, `the transcript overflows its own box (by ${long.overflow} px)`);
    assert.ok(long.boxBottom <= long.viewport, `the box ends inside the window (${long.boxBottom} of ${long.viewport} px)`);
    assert.equal(long.pageScrolled, 0, 'nothing around the transcript scrolled');
    assert.ok(long.newestShown, 'the newest block is in view');

    // Less than 48 px up still follows.
    await region.evaluate((el) => void (el.scrollTop -= 30));
    await sayAndWait();
    await waitFor(async () => (await geometry()).fromBottom <= 1);
    assert.equal(await followButton.count(), 0);

    // Further up, the view stays where the user left it.
    await region.evaluate((el) => void (el.scrollTop -= 300));
    await followButton.waitFor();
    const away = await geometry();
    await sayAndWait();
    await sayAndWait();
    const after = await geometry();
    assert.equal(after.scrollTop, away.scrollTop, 'no jump while reading further up');
    assert.equal(after.newestShown, false);

    await followButton.click();
    await waitFor(async () => (await geometry()).fromBottom <= 1);
    await sayAndWait();
    await waitFor(async () => (await geometry()).newestShown);
    assert.equal(await followButton.count(), 0);
    assert.equal(await blocks.last().textContent(), `SP ${(said - 1) % 2}line ${said - 1} we went through the numbers again and agreed`);

    await finish(page);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  it('on exhaustion shows the banner and one toast while the audio keeps being written', async () => {
    cloudApi.state.balance_mc = 50_000;
    const { page, bridge } = await openMain({ provider: 'cloud', language: 'en' });
    const connecting = cloudStream.nextConnection();
    await start(page);
    const stream = await connecting;
    assert.equal(new URL(stream.url, 'ws://x').pathname, '/v1/stt/stream');
    assert.deepEqual(stream.protocols, ['token', DEVICE_TOKEN]);
    const preflight = cloudApi.requests.find((r) => r.url.startsWith('/v1/stt/preflight'));
    assert.equal(preflight?.authorization, `Bearer ${DEVICE_TOKEN}`);
    await stream.until(() => stream.binary.length >= 3);

    cloudApi.state.balance_mc = 0;
    stream.send({ type: 'SonvaleCredits', event: 'exhausted' });
    stream.close(4402, 'no credits');
    await page.locator('[data-testid="credit-banner"][data-level="exhausted"]').waitFor();
    await toast(page, "You're out of cloud credits.").waitFor();
    const writesAtExhaustion = bridge.calls('write_audio_chunk').length;
    await page.waitForTimeout(1000);
    assert.ok(bridge.calls('write_audio_chunk').length >= writesAtExhaustion + 5, 'the recording goes on');
    assert.equal(await toast(page, "You're out of cloud credits.").count(), 1);
    // The diagnostics opened by themselves on the error entry.
    await page.locator('[data-testid="live-logs"]', { hasText: 'Out of cloud credits' }).waitFor();
    await page.getByRole('button', { name: 'More recording options' }).click();
    await page.getByRole('menuitem', { name: 'Diagnostics (1)' }).waitFor();
    await page.keyboard.press('Escape');

    await finish(page);
    assert.equal(await page.locator('[data-testid="credit-banner"]').isVisible(), true);
    await page.close();
  });

  it('transcribes on this computer in windows of 16 kHz audio, with a final pass at stop', async () => {
    const { page, bridge, windows } = await openMain({ provider: 'local', language: 'es' });
    const startedAt = Date.now();
    await start(page);
    // The first window is due after 5 s of audio. The tiny model answers in
    // a second on an idle machine, but many times that on a busy one.
    await waitFor(() => windows.length > 0, 30_000);
    assert.equal(bridge.calls('local_stt_status').length, 1);
    assert.equal(bridge.replies('local_stt_status')[0].ok.activeModel, 'base', 'the tiny model counts as installed');
    const [first] = windows;
    assert.deepEqual(first.headers, { 'x-language': 'es' });
    // At least the 5 s that make a window due, and no more than the audio
    // recorded so far at 16,000 samples a second.
    const seconds = first.bytes / 2 / 16_000;
    assert.ok(seconds >= 5 && seconds <= (first.at - startedAt) / 1000, `a window of ${seconds} s`);
    assert.ok(first.rms > 0.05, `the microphone's tone is in the window (RMS ${first.rms})`);

    await page.getByRole('button', { name: 'More recording options' }).click();
    await page.getByRole('menuitem', { name: 'Diagnostics' }).click();
    const logs = page.locator('[data-testid="live-logs"]');
    await logs.getByText('Starting live transcription on this computer').waitFor();

    // Stopping waits for the window in flight, then sends what lies beyond
    // the committed point.
    const stoppedAt = Date.now();
    await finish(page);
    await waitFor(() => windows.some((call) => call.at >= stoppedAt) && windows.every((call) => call.reply), 180_000);
    for (const call of windows) {
      assert.equal(call.reply.err, undefined);
      assert.ok(Array.isArray(call.reply.ok), 'the answer is a list of segments');
    }
    assert.equal(first.reply.ok.length, 1, 'the tiny model says one segment a window');
    assert.equal(await toast(page, 'Deepgram live transcription error').count(), 0);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });
});
