import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createTestBridge } from '../test/fakeBridge';
import { setPageBridge } from '../lib/bridge';
import { App } from './App';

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
      render(<App />, container);
    });
    expect(state()).toBe('connecting');
    expect(t.socket().sent).toEqual([]);

    await act(() => t.socket().open());
    expect(state()).toBe('connected');
    expect(t.socket().lastJson()).toMatchObject({ cmd: 'get_app_version' });

    // The answer is lost with the connection: the version is asked again on the next one.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await act(() => t.socket().drop());
    expect(state()).toBe('disconnected');
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(warn).toHaveBeenCalled();
    await act(() => t.fireTimer());
    await act(() => t.socket().open());
    const ask = t.socket().lastJson();
    expect(ask).toMatchObject({ cmd: 'get_app_version' });

    await act(async () => {
      t.socket().receive({ id: ask.id, ok: '0.9.0' });
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(version()).toBe('Version 0.9.0');
    expect(container.querySelector('h1')?.textContent).toBe('Sonvale');
  });
});
