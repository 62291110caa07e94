import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTestBridge, installPageBridge } from '../test/fakeBridge';
import { setPageBridge } from '../lib/bridge';
import { setLocale } from '../lib/i18n';
import { libraryStore } from '../lib/stores/library';
import { recordingStore } from '../lib/stores/recording';
import '../test/pointerEvents';
import { App } from './App';
import { Root } from './router';

describe('first screen', () => {
  let container: HTMLElement;
  let previous: ReturnType<typeof setPageBridge> = null;

  afterEach(() => {
    render(null, container);
    container.remove();
    setPageBridge(previous);
  });

  const state = () => container.querySelector('[data-testid="bridge-state"]')?.getAttribute('data-state');
  const version = () => container.querySelector('[data-testid="app-version"]')?.textContent;

  it('shows the connection state and asks for the version once connected, again after a lost answer', async () => {
    const t = createTestBridge();
    previous = setPageBridge(t.bridge);
    container = document.createElement('div');
    document.body.append(container);

    await act(() => {
      t.bridge.start();
      render(<Root />, container);
    });
    expect(state()).toBe('connecting');
    expect(t.socket().sent).toEqual([]);

    await act(() => t.socket().open());
    expect(state()).toBe('connected');
    const asked = (socket = t.socket()) =>
      socket.sentJson().filter((frame) => (frame as { cmd?: string }).cmd === 'get_app_version') as {
        id: number;
      }[];
    expect(asked()).toHaveLength(1);

    // The answer is lost with the connection: the version is asked again on the next one.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(() => t.socket().drop());
    expect(state()).toBe('disconnected');
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(warn).toHaveBeenCalled();
    await act(() => t.fireTimer());
    await act(() => t.socket().open());
    const again = asked();
    expect(again).toHaveLength(1);

    await act(async () => {
      t.socket().receive({ id: again[0]?.id, ok: '0.9.0' });
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(version()).toBe('— v0.9.0 —');
    expect(container.querySelector('[data-testid="ready-view"]')).not.toBeNull();
  });
});

describe('main window chrome', () => {
  let container: HTMLElement;
  let page: ReturnType<typeof installPageBridge>;

  beforeEach(async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    page = installPageBridge(({ cmd }) =>
      cmd === 'window_start_drag' ? { err: 'Command window_start_drag not found' } : { ok: null },
    );
    container = document.createElement('div');
    document.body.append(container);
    await act(() => render(<App />, container));
  });

  afterEach(async () => {
    render(null, container);
    container.remove();
    page.restore();
    await setLocale('en');
    vi.useRealTimers();
  });

  const palette = () => container.querySelector('[data-testid="command-palette"]');
  const commands = () => page.socket().sentJson().map((frame) => (frame as { cmd?: string }).cmd);
  const press = (init: KeyboardEventInit, target: EventTarget = window) =>
    act(() => {
      target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    });
  const button = (label: string) => container.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);

  it('toggles the palette with Ctrl+K or Cmd+K and closes it with Escape or a click outside', async () => {
    vi.useFakeTimers();
    await press({ key: 'k', ctrlKey: true });
    expect(palette()).not.toBeNull();
    expect(document.activeElement?.getAttribute('role')).toBe('combobox');

    await press({ key: 'Escape' }, document.activeElement as Element);
    await act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(palette()).toBeNull();

    await press({ key: 'K', metaKey: true });
    expect(palette()).not.toBeNull();
    await press({ key: 'k', metaKey: true });
    await act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(palette()).toBeNull();

    await act(() => button('Command palette')?.click());
    const overlay = container.querySelector('.palette-overlay') as HTMLElement;
    await act(() => {
      overlay.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    });
    await act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(palette()).toBeNull();
  });

  it('filters as you type and runs the chosen item', async () => {
    vi.useFakeTimers();
    await press({ key: 'k', ctrlKey: true });
    const input = container.querySelector<HTMLInputElement>('.palette__input') as HTMLInputElement;
    const type = (text: string) =>
      act(() => {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const items = () => [...container.querySelectorAll('.palette__item')].map((item) => item.getAttribute('data-item'));

    expect(items()).toEqual(['record', 'widget', 'folder', 'theme', 'settings']);
    await type('zzqxw');
    expect(items()).toEqual([]);
    expect(container.querySelector('.palette__empty')?.textContent).toBe('No results');

    await type('carpeta');
    await press({ key: 'Enter' }, input);
    expect(commands()).toContain('open_recordings_folder');
    await act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(palette()).toBeNull();
  });

  it('offers what the stores hold and follows their changes while open', async () => {
    const recording = { id: 'r1', title: 'Weekly sync', date: 'x', duration: 1, filePath: '/r1.wav', transcription: null, size: 1 };
    libraryStore.recordings.value = [recording];
    const select = vi.spyOn(libraryStore, 'select');
    try {
      await press({ key: 'k', ctrlKey: true });
      const item = (id: string) => container.querySelector(`.palette__item[data-item="${id}"]`);
      expect(item('recording:r1')?.textContent).toContain('Weekly sync');
      expect(item('record')?.getAttribute('aria-disabled')).toBeNull();

      await act(() => {
        recordingStore.unavailable.value = true;
        recordingStore.unavailableReason.value = 'Saving…';
      });
      expect(item('record')?.getAttribute('aria-disabled')).toBe('true');
      expect(item('record')?.textContent).toContain('Saving…');

      await act(() => (item('recording:r1') as HTMLElement).click());
      expect(select).toHaveBeenCalledWith(recording);
    } finally {
      libraryStore.recordings.value = [];
      recordingStore.unavailable.value = false;
      recordingStore.unavailableReason.value = null;
    }
  });

  it('wires the window buttons and drags only from outside the buttons, ignoring a missing drag command', async () => {
    await act(() => button('Minimize')?.click());
    await act(() => button('Maximize')?.click());
    await act(() => button('Close')?.click());
    expect(commands()).toEqual(expect.arrayContaining(['minimize_window', 'maximize_window', 'close_window']));
    expect(commands()).not.toContain('window_start_drag');

    const down = (target: Element, button = 0) =>
      act(() => {
        target.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button }));
      });
    await down(button('Minimize') as Element);
    await down(container.querySelector('.titlebar__name') as Element);
    await down(container.querySelector('[data-testid="app-version"]') as Element, 2);
    expect(commands().filter((cmd) => cmd === 'window_start_drag')).toHaveLength(0);

    await down(container.querySelector('[data-testid="app-version"]') as Element);
    await down(container.querySelector('[data-testid="titlebar"]') as Element);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(commands().filter((cmd) => cmd === 'window_start_drag')).toHaveLength(2);
  });

  it('redraws its texts in the new language and tells the back end', async () => {
    await act(() => setLocale('es'));
    expect(button('Minimizar')).not.toBeNull();
    expect(button('Paleta de comandos')).not.toBeNull();
    const prompt = page
      .socket()
      .sentJson()
      .filter((frame) => (frame as { cmd?: string }).cmd === 'set_prompt_language')
      .map((frame) => (frame as { args?: unknown }).args);
    expect(prompt.at(-1)).toEqual({ language: 'es' });
  });
});
