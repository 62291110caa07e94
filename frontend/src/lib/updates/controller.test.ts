import { afterEach, describe, expect, it } from 'vitest';
import { installPageBridge, type Reply } from '../../test/fakeBridge';
import { mapUpdateError, UpdatesController } from './controller';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('UpdatesController', () => {
  let test: ReturnType<typeof installPageBridge> | null = null;
  afterEach(() => test?.restore());

  it.each([
    ['Cannot install while a capture is active or still being saved.', 'Cannot install while a recording is active or still being saved.'],
    ['Ya hay una grabación', 'Cannot install while a recording is active or still being saved.'],
    ['DNS lookup failed', 'Could not reach the update server. Check your connection and try again.'],
    [{ message: 'connect refused' }, 'Could not reach the update server. Check your connection and try again.'],
    ['Unknown command: updates_check', 'The update operation could not be completed. Try again.'],
  ])('maps %o', (error, expected) => {
    expect(mapUpdateError(error)).toBe(expected);
  });

  it('tolerates a back end without the status commands and keeps the busy mark working', async () => {
    test = installPageBridge(({ cmd }): Reply =>
      cmd.startsWith('updates_get') ? { err: `Unknown command: ${cmd}` } : { ok: null },
    );
    const updates = new UpdatesController();
    updates.mount();
    await settle();
    expect(updates.state.value.phase).toBe('error');
    expect(updates.canStartCapture()).toBe(true);
    await updates.setCaptureBusy(true);
    expect(updates.canStartCapture()).toBe(false);
    await updates.setCaptureBusy(false);
    await updates.refreshInstallAvailability();
    expect(updates.canStartCapture()).toBe(true);
    updates.unmount();
    expect(updates.canStartCapture()).toBe(false);
  });

  it('refuses the busy mark while installing and ignores progress it did not start', async () => {
    let finishInstall: (reply: Reply) => void = () => {};
    test = installPageBridge(({ cmd, id }): Reply | undefined => {
      if (cmd === 'updates_get_status') return { ok: { currentVersion: '1.2.0', canInstall: true } };
      if (cmd === 'updates_check') return { ok: { available: true, version: '1.3.0' } };
      if (cmd === 'updates_install') {
        finishInstall = (reply) => test?.socket().receive({ id, ...reply });
        return undefined;
      }
      return { ok: null };
    });
    const updates = new UpdatesController();
    updates.mount();
    await settle();
    const progress = { phase: 'verifying', downloaded: 1, total: 2 };
    test.socket().receive({ event: 'updates:progress', payload: progress });
    expect(updates.state.value.phase).toBe('idle');

    await updates.checkForUpdates();
    expect(updates.state.value.phase).toBe('available');
    const installing = updates.install();
    expect(updates.isInstalling()).toBe(true);
    await expect(updates.setCaptureBusy(true)).rejects.toThrow('An update installation is in progress.');
    test.socket().receive({ event: 'updates:progress', payload: progress });
    expect(updates.state.value.phase).toBe('verifying');

    finishInstall({ err: 'network down' });
    await installing;
    expect(updates.isInstalling()).toBe(false);
    expect(updates.state.value.phase).toBe('error');
    expect(updates.canStartCapture()).toBe(true);
    updates.unmount();
  });
});
