import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../api';
import { currentLocale, loadLocale, setLocale } from '../i18n';
import { defaultSettings } from './defaults';
import { startLanguageSync } from './languageSync';
import { SettingsStore, type SettingsBackend } from './store';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Answers every save, including those sent while answering, until the store is idle. */
async function answerAllSaves(store: SettingsStore, saves: { answer: Deferred<null> }[]) {
  let idle = false;
  const settled = store.settled().then(() => {
    idle = true;
  });
  while (!idle) {
    saves.forEach((save) => save.answer.resolve(null));
    await flush();
  }
  await settled;
}

/** A back end whose answers the test hands out one by one. */
function scriptedBackend() {
  const loads: Deferred<unknown>[] = [];
  const saves: { document: JsonObject; answer: Deferred<null> }[] = [];
  const backend: SettingsBackend = {
    loadConfig: vi.fn(() => {
      const answer = deferred<unknown>();
      loads.push(answer);
      return answer.promise;
    }),
    saveConfig: vi.fn((document: JsonObject) => {
      const answer = deferred<null>();
      saves.push({ document, answer });
      return answer.promise;
    }),
    loadTranscriptionConfig: vi.fn(async () => ({ autoTranscribe: false })),
    deepgramApiKey: vi.fn(async () => ' dg-key '),
  };
  return { backend, loads, saves };
}

beforeAll(() => loadLocale('es'));

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(async () => {
  await setLocale('en');
  window.localStorage.clear();
});

describe('settings store: reading', () => {
  it('merges the back end document over the defaults and loads the transcription extras', async () => {
    const { backend, loads, saves } = scriptedBackend();
    const store = new SettingsStore(backend);
    expect(store.loading.value).toBe(true);
    const started = store.start();
    expect(store.start()).toBe(started);
    loads[0]?.resolve({ transcription: { enabled: false, language: 'es' }, meetingDetection: { enabled: false } });
    await started;

    expect(store.loading.value).toBe(false);
    expect(store.loadFailed.value).toBe(false);
    expect(store.config.value.transcription).toEqual({ enabled: false, language: 'es' });
    expect(store.config.value.meetingDetection).toEqual({ enabled: false });
    expect(store.config.value.aiCoach).toEqual(defaultSettings().aiCoach);
    expect(store.transcription.value).toMatchObject({ language: 'es', autoTranscribe: false, deepgramKey: 'dg-key' });
    expect(store.coach.value.provider).toBe('sonvale-cloud');
    expect(backend.loadConfig).toHaveBeenCalledTimes(1);
    expect(saves).toEqual([]);
  });

  it('keeps the defaults after a failed read and never saves them over the file', async () => {
    const { backend, loads, saves } = scriptedBackend();
    const store = new SettingsStore(backend);
    const started = store.start();
    loads[0]?.reject('Command get_config not found');
    await started;

    expect(store.loadFailed.value).toBe(true);
    expect(store.loading.value).toBe(false);
    expect(store.config.value).toEqual(defaultSettings());
    expect(console.error).toHaveBeenCalledWith('Failed to load config', 'Command get_config not found');

    store.setSaveRecordingEnabled(false);
    store.updateSection('naming', { auto: false });
    await store.settled();
    expect(store.saveRecordingEnabled.value).toBe(false);
    expect(saves).toEqual([]);
    expect(console.warn).toHaveBeenCalledTimes(1);

    // Once a read succeeds, the file wins for its sections and later changes are saved.
    const again = store.refresh();
    loads[1]?.resolve({ recording: { saveRecording: true } });
    await again;
    expect(store.loadFailed.value).toBe(false);
    expect(store.saveRecordingEnabled.value).toBe(true);
    expect(store.config.value.naming).toEqual({ auto: false, llmEnabled: false });
    store.setSaveRecordingEnabled(false);
    expect(saves.map((save) => save.document.recording)).toEqual([{ saveRecording: false }]);
  });

  it('lets a read that began before a change not undo it, and only the newest read count', async () => {
    const { backend, loads, saves } = scriptedBackend();
    const store = new SettingsStore(backend);
    const first = store.refresh();
    loads[0]?.resolve({ naming: { auto: true } });
    await first;

    const older = store.refresh();
    const newer = store.refresh();
    store.updateSection('naming', { auto: false });
    loads[2]?.resolve({ naming: { auto: true, fromFile: 'newer' } });
    loads[1]?.resolve({ naming: { auto: true, fromFile: 'older' } });
    await Promise.all([older, newer]);
    expect(store.config.value.naming).toEqual({ auto: false, llmEnabled: false });
    await answerAllSaves(store, saves);
  });
});

describe('settings store: saving', () => {
  async function loadedStore() {
    const scripted = scriptedBackend();
    const store = new SettingsStore(scripted.backend);
    const read = store.refresh();
    scripted.loads[0]?.resolve({});
    await read;
    return { store, ...scripted };
  }

  it('replaces the document at once, keeps one save on the wire and sends only the newest waiting one', async () => {
    const { store, saves } = await loadedStore();
    const a = { ...store.config.value, step: 'a' };
    const b = { ...store.config.value, step: 'b' };
    const c = { ...store.config.value, step: 'c' };

    store.updateConfig(a);
    expect(store.config.value).toBe(a);
    store.updateConfig(b);
    store.updateConfig(c);
    expect(store.config.value).toBe(c);
    expect(saves.map((save) => save.document.step)).toEqual(['a']);

    saves[0]?.answer.resolve(null);
    await flush();
    expect(saves.map((save) => save.document.step)).toEqual(['a', 'c']);
    saves[1]?.answer.resolve(null);
    await store.settled();
    expect(saves).toHaveLength(2);
  });

  it('logs a failed save, keeps the change and saves everything with the next change', async () => {
    const { store, saves } = await loadedStore();
    store.setSaveRecordingEnabled(false);
    saves[0]?.answer.reject('disk full');
    await store.settled();
    expect(console.error).toHaveBeenCalledWith('Failed to save config', 'disk full');
    expect(store.saveRecordingEnabled.value).toBe(false);

    store.updateSection('recording', { webhookEnabled: true, webhookUrl: 'https://hook' });
    expect(saves[1]?.document.recording).toEqual({
      saveRecording: false,
      autoTranscribe: true,
      webhookEnabled: true,
      webhookUrl: 'https://hook',
    });
    expect(store.webhookConfigured.value).toBe(true);
    saves[1]?.answer.resolve(null);
    await store.settled();
  });

  it('applies a language choice at once and stores it with the theme entry', async () => {
    const { store, saves } = await loadedStore();
    store.chooseLocale('es');
    await flush();
    expect(currentLocale()).toBe('es');
    expect(saves[0]?.document.appearance).toEqual({ theme: 'auto', locale: 'es' });
    saves[0]?.answer.resolve(null);
    await store.settled();
  });
});

describe('language sync of the main window', () => {
  it('applies the document language on read and on change and tells the back end every language', async () => {
    const { backend, loads, saves } = scriptedBackend();
    const store = new SettingsStore(backend);
    const prompt = vi.fn(async () => null);
    const stop = startLanguageSync(store, prompt);
    expect(prompt.mock.calls).toEqual([['en']]);

    const read = store.refresh();
    loads[0]?.resolve({ appearance: { locale: 'es', theme: 'auto' } });
    await read;
    await flush();
    expect(currentLocale()).toBe('es');
    expect(prompt.mock.calls).toEqual([['en'], ['es']]);

    // A change elsewhere in the document does not undo a language set since.
    await setLocale('en');
    store.updateSection('naming', { auto: false });
    await flush();
    expect(currentLocale()).toBe('en');
    store.updateConfig({ ...store.config.value, appearance: { locale: 'en' } });
    await flush();
    store.updateConfig({ ...store.config.value, appearance: { locale: 'es' } });
    await flush();
    expect(currentLocale()).toBe('es');
    expect(prompt.mock.calls).toEqual([['en'], ['es'], ['en'], ['es']]);
    stop();
    await answerAllSaves(store, saves);
  });

  it('keeps working when the back end has no prompt-language switch', async () => {
    const store = new SettingsStore(scriptedBackend().backend);
    const stop = startLanguageSync(store, () => Promise.reject('Command set_prompt_language not found'));
    await setLocale('es');
    await flush();
    expect(currentLocale()).toBe('es');
    expect(console.warn).toHaveBeenCalledWith('[i18n] set_prompt_language failed:', 'Command set_prompt_language not found');
    stop();
  });
});
