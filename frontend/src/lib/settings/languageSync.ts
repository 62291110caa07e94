// How the interface language meets the rest of the system in the main window:
// the settings document's `appearance.locale` is applied when the document is
// read and whenever that value changes, and the back end's prompt language
// follows the interface language (once at start, then on every change). The
// back end's switch may be missing or fail; the page does not depend on it.

import { effect } from '@preact/signals';
import { isLocale, locale, setLocale, type Locale } from '../i18n';
import { asObject } from './effective';
import type { SettingsStore } from './store';

export function startLanguageSync(
  store: Pick<SettingsStore, 'config'>,
  setPromptLanguage: (language: Locale) => Promise<unknown>,
): () => void {
  let applied: unknown;
  const stopDocument = effect(() => {
    const chosen = asObject(store.config.value.appearance)?.locale;
    if (chosen === applied) return;
    applied = chosen;
    if (isLocale(chosen)) void setLocale(chosen);
  });
  const stopPrompt = effect(() => {
    const language = locale.value;
    setPromptLanguage(language).catch((error: unknown) => {
      console.warn('[i18n] set_prompt_language failed:', error);
    });
  });
  return () => {
    stopDocument();
    stopPrompt();
  };
}
