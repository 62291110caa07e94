// The light and dark themes shared by both windows.
//
// The theme lives in local storage ("sonvale-theme") and on the root element's
// `data-theme` attribute; `public/theme-init.js` sets the attribute before the
// first paint with the same rule as `themeFromStored`. A change is stored and
// sent to every window as "theme:change", so the other window follows without
// a reload (the sender receives its own event and changes nothing).
//
// Storage or bridge failures never stop the theme: reading falls back to
// light, a failed write or emit leaves the change in this page only.

import { effect, signal, type ReadonlySignal } from '@preact/signals';
import { emitEvent, subscribeEvent } from './bridge';

export type Theme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'sonvale-theme';
export const THEME_EVENT = 'theme:change';

export function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark';
}

/** Exactly "dark" gives the dark theme; anything else (capitals included) the light one. */
export function themeFromStored(value: unknown): Theme {
  return value === 'dark' ? 'dark' : 'light';
}

function readStoredTheme(): Theme {
  try {
    return themeFromStored(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return 'light';
  }
}

function storeTheme(value: Theme): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, value);
  } catch {
    // The page keeps the theme; the next load starts from the old one.
  }
}

const current = signal<Theme>(readStoredTheme());

export const theme: ReadonlySignal<Theme> = current;

export function setTheme(value: Theme): void {
  if (!isTheme(value)) return;
  storeTheme(value);
  current.value = value;
  emitEvent(THEME_EVENT, value).catch((error: unknown) => {
    console.warn('[theme] could not tell the other window:', error);
  });
}

export function toggleTheme(): void {
  setTheme(current.peek() === 'dark' ? 'light' : 'dark');
}

let stopSync: (() => void) | null = null;

/**
 * Keeps the root element's attribute on the current theme and follows the
 * changes other windows announce. Once per page; later calls do nothing.
 */
export function startThemeSync(): () => void {
  if (stopSync) return stopSync;
  current.value = readStoredTheme();
  const stopAttribute = effect(() => {
    document.documentElement.setAttribute('data-theme', current.value);
  });
  let unsubscribe: (() => void) | null = null;
  let stopped = false;
  subscribeEvent<unknown>(THEME_EVENT, (payload) => {
    if (!isTheme(payload)) return;
    storeTheme(payload);
    current.value = payload;
  }).then(
    (off) => {
      if (stopped) off();
      else unsubscribe = off;
    },
    (error: unknown) => console.warn('[theme] could not follow other windows:', error),
  );
  stopSync = () => {
    stopped = true;
    stopAttribute();
    unsubscribe?.();
    stopSync = null;
  };
  return stopSync;
}

export interface ThemeBinding {
  theme: Theme;
  setTheme: (value: Theme) => void;
  toggle: () => void;
}

/** For views: reading the theme re-renders the view when it changes. */
export function useTheme(): ThemeBinding {
  return { theme: current.value, setTheme, toggle: toggleTheme };
}
