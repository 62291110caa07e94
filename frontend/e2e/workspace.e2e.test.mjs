// The workspace in a real browser against `sonvale --headless`: a stored
// recording played through the back end's file route (play, seek on the
// waveform, speed, the row being spoken), and the widget fed by the mirror
// commands, its window calls seen by a proxy on `/bridge`.
//
//   scripts/pulse-test-env.sh run env SONVALE_BIN=build/sonvale npm run test:browser

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, ipcClient, openSuite, tonePcm, writeWav } from './support.mjs';

const SECONDS = 4;

describe('workspace and widget', { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
  let suite;
  let root;
  let origin;
  let pageErrors;
  /** A command through `POST /ipc`, as a script would send it. */
  let ipc;

  before(async () => {
    suite = await openSuite('workspace', async () => ({ browserArgs: ['--autoplay-policy=no-user-gesture-required'] }));
    ({ root, origin, pageErrors } = suite);
    ipc = ipcClient(suite.backend.url);
  });

  after(() => suite?.close());

  const openPage = (hash = '') => suite.openMain(undefined, `/${hash}`);

  it('plays a stored recording: seek by the waveform, speed, the spoken row', async () => {
    const wav = join(root, 'standup.wav');
    await writeWav(wav, tonePcm(440, SECONDS));
    const imported = await ipc('import_audio_file', { sourcePath: wav, originalName: 'standup.wav' });
    await ipc('update_recording_utterances', {
      id: imported.id,
      utterances: [
        { speaker: 0, start: 0, end: 1.5, text: 'First <b>line</b>' },
        { speaker: 1, start: 2, end: 3.9, text: 'Second line' },
      ],
    });

    const { page, bridge } = await openPage();
    await page.keyboard.press('Control+K');
    await page.keyboard.type(imported.title);
    await page.locator('[data-testid="command-palette"] [role="option"]', { hasText: imported.title }).first().click();

    const view = page.locator('[data-testid="recording-view"]');
    await view.waitFor();
    // The first selection of a recording without a summary offers one: decline.
    const offer = page.locator('[data-testid="summary-dialog"]');
    await offer.waitFor();
    await offer.getByRole('button', { name: 'Close' }).first().click();
    await offer.waitFor({ state: 'detached' });
    assert.equal(await view.locator('h1').textContent(), imported.title);
    // Text stays text.
    assert.equal(await view.locator('.transcript b').count(), 0);
    assert.match(await view.locator('.transcript__row').first().textContent(), /First <b>line<\/b>/);

    // The peaks are asked once, with 400 buckets, and drawn.
    await view.locator('.player__wave path.player__bars').first().waitFor({ state: 'attached' });
    const peaks = bridge.calls('get_waveform_peaks');
    assert.equal(peaks.length, 1);
    assert.deepEqual(peaks[0].args, { filePath: imported.filePath, buckets: 400 });

    // The audio comes from the file route and loads.
    const audio = view.locator('audio');
    assert.equal(await audio.getAttribute('src'), `${origin}/asset/${encodeURIComponent(imported.filePath)}`);
    await page.waitForFunction(() => document.querySelector('audio').readyState >= 1);
    assert.ok(Math.abs((await audio.evaluate((a) => a.duration)) - SECONDS) < 0.05);

    // Seek to three quarters by clicking the waveform.
    const wave = view.getByRole('slider', { name: 'Progress bar' });
    const box = await wave.boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const at = await audio.evaluate((a) => a.currentTime);
    assert.ok(Math.abs(at - SECONDS * 0.75) < 0.1, `seeked to ${at}`);
    await view.locator('.transcript__row[aria-current="true"]', { hasText: 'Second line' }).waitFor();

    await view.getByRole('button', { name: '2×' }).click();
    assert.equal(await audio.evaluate((a) => a.playbackRate), 2);
    await view.locator('.transcript__row').first().click();
    await view.locator('.transcript__row[aria-current="true"]', { hasText: 'First' }).waitFor();
    await view.getByRole('button', { name: 'Play/Pause' }).click();
    await page.waitForFunction(() => document.querySelector('audio').currentTime > 0.3);
    assert.equal(await audio.evaluate((a) => a.paused), false);
    assert.equal(await view.getByRole('button', { name: 'Play/Pause' }).getAttribute('data-playing'), 'true');
    await page.waitForFunction(() => document.querySelector('audio').ended, undefined, { timeout: 10_000 });
    await view.locator('[aria-label="Play/Pause"][data-playing="false"]').waitFor();
    await page.close();
  });

  it('mirrors the recording and the ideas in the widget, and drives its own window', async () => {
    const { page, bridge } = await openPage('#/widget');
    const timer = page.locator('[data-testid="widget-timer"]');
    await page.locator('[data-testid="widget-status"]', { hasText: 'ready' }).waitFor();
    assert.deepEqual(bridge.calls('window_set_size').map((c) => c.args), [{ width: 300, height: 132 }]);

    await ipc('broadcast_recording_state', { state: { isRecording: true, isPaused: false, duration: 3725.9 } });
    await page.locator('[data-testid="widget-status"]', { hasText: 'recording · mic + system' }).waitFor();
    assert.equal(await timer.textContent(), '62:05');

    await ipc('broadcast_coach_suggestions', {
      suggestions: [
        { id: 'a', text: '1. Ask about budget\n2. Confirm the date\n3. Name an owner\n4. Extra', createdAt: 1, status: 'streaming' },
        { id: 'b', text: 'Mention the follow-up call', createdAt: 0, status: 'complete' },
        { id: 'c', text: 'third', createdAt: 0, status: 'complete' },
      ],
    });
    await page.locator('.widget__card').nth(1).waitFor();
    assert.equal(await page.locator('.widget__card').count(), 2);
    assert.deepEqual(await page.locator('.widget__card').first().locator('li').allTextContents(), [
      'Ask about budget',
      'Confirm the date',
      'Name an owner',
    ]);
    await expectCall(bridge, 'window_set_size', { width: 300, height: 380 });

    // The record button only asks; the state comes back through the mirror.
    const toggled = page.evaluate(
      () => new Promise((resolve) => window.__sonvale.subscribeEvent('global-record-toggle', () => resolve(true))),
    );
    await page.getByRole('button', { name: 'Stop' }).click();
    assert.equal(await toggled, true);
    assert.equal(bridge.calls('window_start_drag').length, 0);

    await page.mouse.move(150, 60);
    await page.locator('[data-testid="widget-timer"]').click();
    await expectCall(bridge, 'window_start_drag', {});

    await page.getByRole('button', { name: 'open app' }).click();
    await expectCall(bridge, 'window_hide', { label: null });
    assert.deepEqual(bridge.calls('window_show').map((c) => c.args), [{ label: 'main' }]);
    assert.deepEqual(bridge.calls('window_focus').map((c) => c.args), [{ label: 'main' }]);
    await page.close();
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});

/** Waits for a call with these arguments in the proxy's log. */
async function expectCall(bridge, command, args) {
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    if (bridge.calls(command).some((call) => JSON.stringify(call.args ?? {}) === JSON.stringify(args))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`no ${command} ${JSON.stringify(args)} in ${JSON.stringify(bridge.calls(command))}`);
}
