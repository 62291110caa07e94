import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import themeInitScript from '../../public/theme-init.js?raw';
import { installPageBridge } from '../test/fakeBridge';
import { THEME_STORAGE_KEY, setTheme, startThemeSync, theme, themeFromStored, toggleTheme } from './theme';

const attribute = () => document.documentElement.getAttribute('data-theme');

describe('the stored theme', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['DARK', 'light'],
    ['Dark', 'light'],
    ['blue', 'light'],
    [null, 'light'],
  ])('%j starts in %s, in the first-paint script and in the views alike', (stored, expected) => {
    window.localStorage.clear();
    if (stored !== null) window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    document.documentElement.removeAttribute('data-theme');
    new Function(themeInitScript)();
    expect(attribute()).toBe(expected);
    expect(themeFromStored(stored)).toBe(expected);
  });

  it('gives the light theme when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    new Function(themeInitScript)();
    expect(attribute()).toBe('light');
  });
});

describe('theme changes', () => {
  let page: ReturnType<typeof installPageBridge>;
  let stop: () => void;

  beforeEach(() => {
    window.localStorage.clear();
    window.localStorage.setItem(THEME_STORAGE_KEY, 'dark');
    page = installPageBridge();
    stop = startThemeSync();
  });

  afterEach(() => {
    stop();
    page.restore();
  });

  const emitted = () =>
    page
      .socket()
      .sentJson()
      .filter((frame) => (frame as { emit?: string }).emit === 'theme:change');

  it('starts from storage and announces every change to the other windows', () => {
    expect(theme.value).toBe('dark');
    expect(attribute()).toBe('dark');

    toggleTheme();
    expect(theme.value).toBe('light');
    expect(attribute()).toBe('light');
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe('light');

    setTheme('dark');
    expect(emitted()).toEqual([
      { emit: 'theme:change', payload: 'light' },
      { emit: 'theme:change', payload: 'dark' },
    ]);
  });

  it('follows "light" and "dark" from other windows and ignores any other payload', () => {
    page.socket().receive({ event: 'theme:change', payload: 'light' });
    expect(attribute()).toBe('light');
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe('light');

    for (const payload of ['DARK', 'blue', 1, null, { theme: 'dark' }]) {
      page.socket().receive({ event: 'theme:change', payload });
    }
    expect(theme.value).toBe('light');
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe('light');
    expect(emitted()).toEqual([]);
  });

  it('keeps the change in the page when storage and the bridge fail', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    page.bridge.dispose();
    setTheme('light');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(attribute()).toBe('light');
    expect(warn).toHaveBeenCalled();
  });
});
