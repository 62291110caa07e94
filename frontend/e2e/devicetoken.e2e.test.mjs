// The cloud account's device token in Settings › Transcription, in a real
// browser against `sonvale --headless` and a fake cloud on loopback: a token
// stored there goes with the cloud's requests, and SONVALE_DEVICE_TOKEN
// wins over it.
//
//   SONVALE_BIN=build/sonvale scripts/pulse-test-env.sh run npm run test:browser

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, openSuite, waitFor } from './support.mjs';

async function startFakeCloud() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ url: request.url, authorization: request.headers.authorization });
    if (request.url !== '/v1/credits') {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(
      JSON.stringify({
        balance_mc: 12_340,
        balance_credits: 12.34,
        rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
        estimate: { live_seconds: 3660, file_seconds: 59 },
      }),
    );
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { requests, server, base: `http://127.0.0.1:${server.address().port}` };
}

/** The cloud box of Settings › Transcription, with the cloud chosen. */
async function openCloudBox(page) {
  await page.locator('[data-testid="titlebar"] button[aria-label="Settings"]').click();
  await page.locator('button[data-section="transcription"]').click();
  await page.getByRole('radio', { name: 'Sonvale Cloud' }).check();
  return page.locator('[data-testid="credit-block"]');
}

for (const { name, environmentToken } of [
  { name: 'without the environment variable', environmentToken: '' },
  { name: 'with SONVALE_DEVICE_TOKEN set', environmentToken: 'env-token' },
]) {
  describe(`the device token field, ${name}`, { skip: BIN ? false : 'SONVALE_BIN is not set (path to the sonvale executable)' }, () => {
    let suite;
    let cloud;

    before(async () => {
      cloud = await startFakeCloud();
      suite = await openSuite('device-token', async () => ({
        env: { SONVALE_API_BASE: cloud.base, SONVALE_DEVICE_TOKEN: environmentToken },
      }));
    });

    after(async () => {
      await suite?.close();
      cloud?.server.close();
    });

    it('stores a token without showing it, and the cloud calls carry the token in force', async () => {
      const { page, bridge } = await suite.openMain();
      const box = await openCloudBox(page);
      const field = box.locator('[data-testid="device-token"]');
      await box.locator('[data-testid="device-token"][data-state="none"]').waitFor();
      await field.getByText('No device token is stored.').waitFor();
      const environmentNote = field.getByText('SONVALE_DEVICE_TOKEN is set: the cloud uses that token instead of the one stored here.');
      assert.equal(await environmentNote.count(), environmentToken ? 1 : 0);
      if (!environmentToken) {
        // Without any token nothing leaves the machine.
        await box.getByText('Your Sonvale account could not be verified. Check your account in Settings.').waitFor();
        assert.equal(cloud.requests.length, 0);
      }

      const input = page.locator('#settings-device-token');
      assert.equal(await input.getAttribute('type'), 'password');
      await input.fill('stored-token');
      await field.getByRole('button', { name: 'Save token' }).click();
      await box.locator('[data-testid="device-token"][data-state="stored"]').waitFor();
      await field.getByText('A device token is stored.').waitFor();
      assert.equal(await input.inputValue(), '', 'the field keeps no token');

      // Storing it reads the balance again, with the token in force.
      const expected = `Bearer ${environmentToken || 'stored-token'}`;
      await box.getByText('12.3 credits').waitFor();
      await waitFor(() => cloud.requests.some((r) => r.url === '/v1/credits' && r.authorization === expected));
      if (environmentToken) assert.ok(!cloud.requests.some((r) => r.authorization === 'Bearer stored-token'));

      // The field's state never carries the token, nor does the settings file.
      const states = bridge.replies('cloud_device_token_state');
      assert.ok(states.length >= 2);
      for (const reply of states) assert.deepEqual(Object.keys(reply.ok).sort(), ['fromEnvironment', 'stored']);
      const settings = await readFile(join(suite.root, 'data', 'Sonvale', 'appConfig.json'), 'utf8');
      assert.ok(!settings.includes('stored-token'));

      await field.getByRole('button', { name: 'Remove token' }).click();
      await box.locator('[data-testid="device-token"][data-state="none"]').waitFor();
      if (!environmentToken) await box.getByText('Your Sonvale account could not be verified. Check your account in Settings.').waitFor();
      await page.close();
    });
  });
}
