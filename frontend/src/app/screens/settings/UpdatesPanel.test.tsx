import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateCheckResult, UpdateProgress, UpdateStatus } from '../../../lib/api/updates';
import { UpdatesController, type UpdatesBackend } from '../../../lib/updates/controller';
import { formatPublished, formatSize, UpdatesPanel, type UpdatesPanelProps } from './UpdatesPanel';

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

interface Pending<T> {
  resolve(value: T): void;
  reject(error: unknown): void;
}

/** A back end whose answers the test hands out. */
function scripted() {
  const pending: { status: Pending<UpdateStatus>[]; check: Pending<UpdateCheckResult>[]; install: Pending<void>[] } = {
    status: [],
    check: [],
    install: [],
  };
  let onProgress: ((progress: UpdateProgress) => void) | null = null;
  const wait = <T,>(list: Pending<T>[]) => new Promise<T>((resolve, reject) => list.push({ resolve, reject }));
  const api: UpdatesBackend = {
    getStatus: () => wait(pending.status),
    check: () => wait(pending.check),
    install: () => wait(pending.install),
    setCaptureBusy: () => Promise.resolve(),
    subscribeProgress: (callback) => {
      onProgress = callback as (progress: UpdateProgress) => void;
      return Promise.resolve(() => {});
    },
  };
  return { api, pending, progress: (p: UpdateProgress) => onProgress?.(p) };
}

describe('update sizes and dates', () => {
  it.each([
    [500_000, '488 KB'],
    [12_582_912, '12.0 MB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [0, '0 KB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('keeps a date that does not parse as it is', () => {
    expect(formatPublished('next week')).toBe('next week');
    expect(formatPublished('2026-03-05T10:00:00Z')).toBe('Mar 5, 2026');
  });
});

describe('the updates panel', () => {
  let container: HTMLElement;
  let back: ReturnType<typeof scripted>;
  let controller: UpdatesController;

  beforeEach(async () => {
    container = document.createElement('div');
    document.body.append(container);
    back = scripted();
    controller = new UpdatesController(back.api);
    controller.mount();
    back.pending.status.shift()!.resolve({ currentVersion: '0.9.0', canInstall: true });
    await flush();
  });
  afterEach(() => {
    controller.unmount();
    render(null, container);
    container.remove();
  });

  const show = (props: Partial<UpdatesPanelProps> = {}) =>
    act(() =>
      render(
        <UpdatesPanel
          controller={controller}
          captureBusy={false}
          releasePending={false}
          abortPending={false}
          onRetryCaptureRelease={() => {}}
          {...props}
        />,
        container,
      ),
    );
  const button = (label: string) =>
    [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;
  const text = () => container.textContent ?? '';

  it('checks one at a time, and a check keeps only the status it asked for last', async () => {
    show();
    expect(text()).toContain('v0.9.0');
    act(() => button('Check for updates').click());
    act(() => button('Checking…').click());
    void controller.checkForUpdates();
    expect(back.pending.check).toHaveLength(1);
    expect(button('Checking…').disabled).toBe(true);

    back.pending.check.shift()!.resolve({ available: true, version: '1.0.0', notes: 'Fixes', publishedAt: 'soon' });
    await flush();
    // A busy mark set meanwhile makes the check's status answer stale.
    await controller.setCaptureBusy(true);
    back.pending.status.shift()!.resolve({ currentVersion: '0.8.0', canInstall: false });
    await flush();
    expect(controller.state.value.status?.currentVersion).toBe('0.9.0');
    expect(controller.state.value.phase).toBe('available');
    expect(text()).toContain('New version: v1.0.0');
    expect(text()).toContain('Published on soon');
    expect(container.querySelector('[aria-label="Release notes"]')?.textContent).toBe('Fixes');
  });

  it('installs with progress, and after a failure offers a new check', async () => {
    act(() => void controller.checkForUpdates());
    back.pending.check.shift()!.resolve({ available: true, version: '1.0.0' });
    await flush();
    back.pending.status.shift()!.resolve({ currentVersion: '0.9.0', canInstall: true });
    await flush();

    show({ captureBusy: true });
    expect(text()).toContain('Save or finish the recording before installing the update.');
    expect(button('Install update').disabled).toBe(true);
    show();
    act(() => button('Install update').click());
    expect(text()).toContain('Downloading update');
    expect(container.querySelector('progress')?.hasAttribute('value')).toBe(false);
    act(() => back.progress({ phase: 'downloading', downloaded: 500_000, total: 12_582_912 }));
    expect(text()).toContain('488 KB of 12.0 MB');
    act(() => back.progress({ phase: 'verifying', downloaded: 12_582_912, total: 12_582_912 }));
    expect(text()).toContain('Verifying signature');
    expect(button('Check for updates').disabled).toBe(true);

    back.pending.install.shift()!.reject('connect: network unreachable');
    await flush();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      'Could not reach the update server. Check your connection and try again.',
    );
    expect(button('Check for updates').disabled).toBe(false);
    expect(container.querySelector('.settings-button--primary')).toBeNull();
  });

  it.each([
    [true, 'Could not finish discarding the recording.', 'Retry discarding the recording'],
    [false, 'The capture lock is still active', 'Retry releasing the capture'],
  ])('shows the pending release (abort pending %s) with its retry', (abortPending, message, label) => {
    const onRetryCaptureRelease = vi.fn();
    show({ releasePending: true, abortPending, onRetryCaptureRelease });
    expect(container.querySelector('[data-testid="lock-alert"]')?.textContent).toContain(message);
    act(() => button(label).click());
    expect(onRetryCaptureRelease).toHaveBeenCalledOnce();
  });
});
