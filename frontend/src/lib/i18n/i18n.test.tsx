import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LOCALE_STORAGE_KEY,
  currentLocale,
  fillPlaceholders,
  localeFromStorage,
  localeTag,
  lookupText,
  setLocale,
  subscribeLocale,
  t,
  tp,
  useI18n,
  type TranslationKey,
} from '.';

afterEach(async () => {
  await setLocale('en');
  window.localStorage.clear();
});

describe('the language at the start of a page', () => {
  const storage = (value: string | null) => ({ getItem: (key: string) => (key === LOCALE_STORAGE_KEY ? value : null) });

  it.each([
    ['es', 'es'],
    ['en', 'en'],
    ['ES', 'en'],
    ['fr', 'en'],
    [' es', 'en'],
    [null, 'en'],
  ])('stored %j gives %s', (stored, language) => {
    expect(localeFromStorage(storage(stored))).toBe(language);
  });

  it('falls back to English when storage fails or is missing', () => {
    const broken = {
      getItem: () => {
        throw new Error('SecurityError');
      },
    };
    expect(localeFromStorage(broken)).toBe('en');
    expect(localeFromStorage(null)).toBe('en');
  });
});

describe('lookup', () => {
  const tables = {
    en: { 'a.both': 'English both', 'a.enOnly': 'English only' },
    es: { 'a.both': 'Ambos' },
  };

  it.each([
    ['es', 'a.both', 'Ambos'],
    ['es', 'a.enOnly', 'English only'],
    ['es', 'a.none', 'a.none'],
    ['en', 'toString', 'toString'],
    ['en', 'a.both', 'English both'],
  ] as const)('%s %s gives %j', (language, key, text) => {
    expect(lookupText(tables, language, key)).toBe(text);
  });

  it('shows an unknown key as itself', () => {
    expect(t('no.such.key' as TranslationKey)).toBe('no.such.key');
  });
});

describe('placeholders', () => {
  it.each([
    ['SP {speaker} · {count} characters', { speaker: 1, count: 42 }, 'SP 1 · 42 characters'],
    ['SP {speaker} · {count} characters', undefined, 'SP {speaker} · {count} characters'],
    ['{count} left', { count: 0 }, '0 left'],
    ['[{name}]', { name: '' }, '[]'],
    ['{a} and {b}', { a: 'x' }, 'x and {b}'],
    ['{not a word} {x_1}', { x_1: 'y' }, '{not a word} y'],
    ['{v}', { v: '{v}' }, '{v}'],
  ])('%j with %j gives %j', (text, params, result) => {
    expect(fillPlaceholders(text, params)).toBe(result);
  });

  it('fills a real text in both languages', async () => {
    expect(t('app.log.utterance', { speaker: 1, count: 42 })).toBe('SP 1 · 42 characters');
    expect(t('app.log.utterance')).toBe('SP {speaker} · {count} characters');
    await setLocale('es');
    expect(t('app.log.utterance', { speaker: 1, count: 42 })).toBe('SP 1 · 42 caracteres');
  });
});

describe('plurals', () => {
  it.each([
    [0, '0 documents'],
    [1, '1 document'],
    [1.5, '1.5 documents'],
    [2, '2 documents'],
  ])('count %s gives %j', (count, text) => {
    expect(tp('rag.documents', count)).toBe(text);
  });

  it('keeps the other parameters and follows the language', async () => {
    expect(tp('fd.movedToast', 3, { folder: 'Acme' })).toBe('3 recordings moved to Acme');
    await setLocale('es');
    expect(tp('fd.selectedCount', 1)).toBe('1 seleccionada');
    expect(tp('fd.selectedCount', 4)).toBe('4 seleccionadas');
  });
});

describe('setLocale', () => {
  it('stores the language, sets the document language and notifies once', async () => {
    const heard = vi.fn();
    const stop = subscribeLocale(heard);
    await setLocale('es');
    stop();
    expect(currentLocale()).toBe('es');
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('es');
    expect(document.documentElement.lang).toBe('es');
    expect(heard).toHaveBeenCalledTimes(1);
    expect(heard).toHaveBeenCalledWith('es');
    expect(localeTag()).toBe('es-ES');
    expect(t('common.cancel')).toBe('Cancelar');
  });

  it.each(['de', 'ES', '', null])('ignores %j and the current language', async (value) => {
    const heard = vi.fn();
    const stop = subscribeLocale(heard);
    await setLocale(value);
    await setLocale('en');
    stop();
    expect(heard).not.toHaveBeenCalled();
    expect(currentLocale()).toBe('en');
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
  });

  it('still changes the language when storage refuses the write', async () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    await setLocale('es');
    expect(setItem).toHaveBeenCalled();
    expect(currentLocale()).toBe('es');
  });
});

describe('views', () => {
  function Labels() {
    const { t: bound, tp: boundPlural, locale } = useI18n();
    return (
      <p data-locale={locale}>
        {t('common.save')} / {bound('common.cancel')} / {boundPlural('rag.documents', 1)}
      </p>
    );
  }

  it('re-render when the language changes', async () => {
    const container = document.createElement('div');
    document.body.append(container);
    await act(() => render(<Labels />, container));
    expect(container.textContent).toBe('Save / Cancel / 1 document');

    await act(() => setLocale('es'));
    expect(container.textContent).toBe('Guardar / Cancelar / 1 documento');
    expect(container.querySelector('p')?.getAttribute('data-locale')).toBe('es');

    render(null, container);
    container.remove();
  });
});
