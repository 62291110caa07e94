// The interface language and the lookup of every visible text.
//
// The language is a signal: a view that calls `t` while it renders reads the
// signal and is drawn again when the language changes, so views need no
// subscription of their own. Code outside views (toasts, error texts built in
// handlers) gets the language current at the moment of the call.
//
// Storage failures never stop the page: reading falls back to English and a
// failed write is skipped.

import { signal, type ReadonlySignal } from '@preact/signals';
import { useMemo } from 'preact/hooks';
import { english, loadSpanish, type Dictionary, type TranslationKey } from './texts';

export type { TranslationKey } from './texts';

export type Locale = 'en' | 'es';

export const LOCALES: readonly Locale[] = ['en', 'es'];

/** Local-storage key shared by both windows. */
export const LOCALE_STORAGE_KEY = 'sonvale.locale';

export type TranslationParams = Readonly<Record<string, string | number>>;

/** The bases of the keys that come as a "_one" / "_other" pair. */
export type PluralBase = { [K in TranslationKey]: K extends `${infer B}_one` ? B : never }[TranslationKey];

/** The tables loaded so far; English is always there. */
const tables: { en: Dictionary; es?: Dictionary } = { en: english };
let spanishLoad: Promise<void> | null = null;

/**
 * Makes the table of `language` available. The page awaits this for the
 * starting language before its first render; `setLocale` does it itself.
 */
export function loadLocale(language: Locale): Promise<void> {
  if (language === 'en' || tables.es) return Promise.resolve();
  spanishLoad ??= loadSpanish().then(
    (table) => {
      tables.es = table;
    },
    (error: unknown) => {
      spanishLoad = null;
      throw error;
    },
  );
  return spanishLoad;
}

export function isLocale(value: unknown): value is Locale {
  return value === 'en' || value === 'es';
}

/** The stored language when it is exactly "en" or "es"; anything else (or no storage) gives English. */
export function localeFromStorage(storage: Pick<Storage, 'getItem'> | null | undefined): Locale {
  try {
    const stored = storage?.getItem(LOCALE_STORAGE_KEY);
    return isLocale(stored) ? stored : 'en';
  } catch {
    return 'en';
  }
}

function pageStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

const current = signal<Locale>(localeFromStorage(pageStorage()));

/** The interface language; reading `.value` in a view re-renders it on change. */
export const locale: ReadonlySignal<Locale> = current;

export function currentLocale(): Locale {
  return current.value;
}

/** The tag for dates and numbers: "es-ES" in Spanish, else "en-US". */
export function localeTag(language: Locale = current.value): 'es-ES' | 'en-US' {
  return language === 'es' ? 'es-ES' : 'en-US';
}

const PLACEHOLDER = /\{(\w+)\}/g;

/** Fills the placeholders whose names are parameters; a value of 0 or "" counts as given. */
export function fillPlaceholders(text: string, params?: TranslationParams): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

type Table = Readonly<Record<string, string>>;

function own(table: Table | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The text of `key` in `language`, else the English text, else the key itself. */
export function lookupText(from: { en: Table; es?: Table }, language: Locale, key: string): string {
  return own(from[language], key) ?? own(from.en, key) ?? key;
}

function translateIn(language: Locale, key: TranslationKey, params?: TranslationParams): string {
  return fillPlaceholders(lookupText(tables, language, key), params);
}

function translatePluralIn(
  language: Locale,
  base: PluralBase,
  count: number,
  params?: TranslationParams,
): string {
  const key = `${base}${count === 1 ? '_one' : '_other'}` as TranslationKey;
  return translateIn(language, key, { ...params, count });
}

/** The text of `key` in the current language, else in English, else the key itself. */
export function translate(key: TranslationKey, params?: TranslationParams): string {
  return translateIn(current.value, key, params);
}

/** base + "_one" when `count` is exactly 1, else base + "_other"; `count` is added to the parameters. */
export function translatePlural(base: PluralBase, count: number, params?: TranslationParams): string {
  return translatePluralIn(current.value, base, count, params);
}

export const t = translate;
export const tp = translatePlural;

export type LocaleListener = (language: Locale) => void;

const listeners = new Set<LocaleListener>();

/** Calls `listener` after every change of the language; returns the way to stop. */
export function subscribeLocale(listener: LocaleListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

let requested: Locale | null = null;

/**
 * Changes the interface language; an invalid value or the current one changes
 * nothing and notifies nobody. Spanish is switched to once its table is
 * loaded; when several changes overlap, the last one asked for wins.
 */
export async function setLocale(language: unknown): Promise<void> {
  if (!isLocale(language)) return;
  requested = language;
  if (language === current.peek()) return;
  try {
    await loadLocale(language);
  } catch (error) {
    console.error(`[i18n] could not load the "${language}" texts:`, error);
    if (requested === language) requested = null;
    return;
  }
  if (requested !== language || language === current.peek()) return;
  current.value = language;
  try {
    pageStorage()?.setItem(LOCALE_STORAGE_KEY, language);
  } catch {
    // The choice still holds for this page.
  }
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  for (const listener of [...listeners]) {
    try {
      listener(language);
    } catch (error) {
      console.error('[i18n] a language listener failed:', error);
    }
  }
}

export interface I18nBinding {
  locale: Locale;
  t: (key: TranslationKey, params?: TranslationParams) => string;
  tp: (base: PluralBase, count: number, params?: TranslationParams) => string;
  setLocale: (language: Locale) => Promise<void>;
}

/** For views: `t` and `tp` bound to the language the view is rendered with; the view re-renders on every change. */
export function useI18n(): I18nBinding {
  const language = current.value;
  return useMemo(
    () => ({
      locale: language,
      t: (key: TranslationKey, params?: TranslationParams) => translateIn(language, key, params),
      tp: (base: PluralBase, count: number, params?: TranslationParams) =>
        translatePluralIn(language, base, count, params),
      setLocale,
    }),
    [language],
  );
}
