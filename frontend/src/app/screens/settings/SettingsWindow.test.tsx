import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../../../lib/api';
import { loadLocale, setLocale } from '../../../lib/i18n';
import { DEFAULT_SUMMARY_TEMPLATE, SettingsStore } from '../../../lib/settings';
import { installPageBridge } from '../../../test/fakeBridge';
import '../../../test/pointerEvents';
import { downloadPercent, formatModelSize } from '../../../lib/captions/format';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { formatCreditDuration, formatCredits as formatCreditAmount } from '../../../lib/credits/format';
import { MIC_STORAGE_KEY } from './PreferenceSections';
import { closeSettingsWindow, openSettingsWindow, type SettingsSection } from '../../../lib/stores/settingsWindow';
import { SETTINGS_LEAVE_MS, SettingsWindow, type SettingsWindowProps } from './SettingsWindow';

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('settings number formats', () => {
  it.each([
    [9.99, '9.9'],
    [12.34, '12.3'],
    [12.3, '12.3'],
    [150.7, '150'],
    [100, '100'],
    [5, '5'],
    [0, '0'],
    [-3, '0'],
  ])('credits %s read %s', (balance, shown) => {
    expect(formatCreditAmount(balance)).toBe(shown);
  });

  it.each([
    [59, 'under 1 min'],
    [-5, 'under 1 min'],
    [600, '10 min'],
    [3600, '1 h'],
    [3660, '1 h 1 min'],
    [7199.9, '1 h 59 min'],
  ])('%s s read %s', (seconds, shown) => {
    expect(formatCreditDuration(seconds)).toBe(shown);
  });

  it.each([
    [574_000_000, '574 MB'],
    [1_620_000_000, '1.6 GB'],
    [999_600_000, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
  ])('a model of %s bytes is %s', (bytes, shown) => {
    expect(formatModelSize(bytes)).toBe(shown);
  });

  it('counts only the row’s own download progress', () => {
    expect(downloadPercent({ model: 'base', downloaded: 42, total: 100 }, 'base')).toBe(42);
    expect(downloadPercent({ model: 'base', downloaded: 42, total: 100 }, 'large-v3-turbo-q5_0')).toBe(0);
    expect(downloadPercent({ model: 'base', downloaded: 5, total: 0 }, 'base')).toBe(0);
    expect(downloadPercent({ model: 'base', downloaded: 150, total: 100 }, 'base')).toBe(100);
    expect(downloadPercent(null, 'base')).toBe(0);
  });
});

describe('the settings window', () => {
  let container: HTMLElement;
  let page: ReturnType<typeof installPageBridge>;
  let saved: JsonObject[];
  let answers: Record<string, (args: Record<string, unknown>) => { ok: unknown } | { err: unknown }>;

  beforeAll(() => loadLocale('es'));

  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    saved = [];
    answers = {
      get_app_version: () => ({ ok: '0.9.0' }),
      updates_get_status: () => ({ ok: { currentVersion: '0.9.0', canInstall: true } }),
    };
    page = installPageBridge(({ cmd, args }) => {
      const answer = answers[cmd];
      return answer ? answer((args ?? {}) as Record<string, unknown>) : { ok: null };
    });
    window.localStorage.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  afterEach(async () => {
    act(() => closeSettingsWindow());
    render(null, container);
    container.remove();
    page.restore();
    await setLocale('en');
    vi.restoreAllMocks();
  });

  async function show(
    stored: JsonObject,
    section?: SettingsSection,
    extra: Partial<SettingsWindowProps> = {},
  ): Promise<SettingsStore> {
    const store = new SettingsStore({
      loadConfig: () => Promise.resolve(stored),
      saveConfig: (document) => {
        saved.push(structuredClone(document));
        return Promise.resolve();
      },
      loadTranscriptionConfig: () => Promise.resolve({}),
      deepgramApiKey: () => Promise.resolve(''),
    });
    await store.start();
    const props: SettingsWindowProps = {
      lockHeld: false,
      recording: false,
      releasePending: false,
      abortPending: false,
      onRetryCaptureRelease: () => {},
      settings: store,
      ...extra,
    };
    act(() => openSettingsWindow(section));
    act(() => render(<SettingsWindow {...props} />, container));
    await flush();
    return store;
  }

  const $ = <T extends Element = HTMLElement>(selector: string) => container.querySelector<T>(selector)!;
  const switchNamed = (name: string) => $<HTMLButtonElement>(`[role="switch"][aria-label="${name}"]`);
  const text = () => container.textContent ?? '';
  const lastSaved = () => saved[saved.length - 1]!;
  const input = (element: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) =>
    act(() => {
      element.value = value;
      element.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const leave = (element: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement) =>
    act(() => {
      element.dispatchEvent(new Event('change', { bubbles: true }));
    });
  const choose = (element: HTMLSelectElement | HTMLInputElement, value: string) =>
    act(() => {
      element.value = value;
      element.dispatchEvent(new Event('change', { bubbles: true }));
    });

  const windowState = () => $('[data-testid="settings-window"]')?.getAttribute('data-state') ?? 'gone';
  const pressEscape = () => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));

  it('opens at the section asked for, else at the last one, and writes nothing by opening', async () => {
    await show({}, 'coach');
    expect($('[data-section="coach"].settings__content')).not.toBeNull();
    act(() => $<HTMLButtonElement>('button[data-section="hotkeys"]').click());
    expect(text()).toContain('Ctrl');
    vi.useFakeTimers();
    act(() => closeSettingsWindow());
    act(() => void vi.advanceTimersByTime(SETTINGS_LEAVE_MS));
    expect(windowState()).toBe('gone');
    act(() => openSettingsWindow());
    expect($('.settings__content').getAttribute('data-section')).toBe('hotkeys');
    vi.useRealTimers();
    expect(saved).toEqual([]);
  });

  it('shows the fallback version in About until the main window has the real one', async () => {
    const settings = await show({}, 'about', { version: null });
    expect($('[data-testid="about-version"]').textContent).toBe('v1.1.1');
    const props = { lockHeld: false, recording: false, releasePending: false, abortPending: false, settings };
    act(() => render(<SettingsWindow {...props} onRetryCaptureRelease={() => {}} version="2.4.0" />, container));
    expect($('[data-testid="about-version"]').textContent).toBe('v2.4.0');
  });

  describe('closing', () => {
    let opener: HTMLButtonElement;
    beforeEach(async () => {
      opener = document.createElement('button');
      container.after(opener);
      opener.focus();
      await show({}, 'about');
      expect(document.activeElement).toBe($('[data-testid="settings-window"]'));
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
      opener.remove();
    });

    it('stays for its exit and gives the focus back only when gone', () => {
      pressEscape();
      expect(windowState()).toBe('closing');
      expect($('.settings-overlay').getAttribute('data-state')).toBe('closing');
      act(() => void vi.advanceTimersByTime(SETTINGS_LEAVE_MS - 1));
      expect(windowState()).toBe('closing');
      expect(document.activeElement).not.toBe(opener);
      act(() => void vi.advanceTimersByTime(1));
      expect(windowState()).toBe('gone');
      expect(document.activeElement).toBe(opener);
    });

    it('comes back whole when opened again during its exit', () => {
      act(() => closeSettingsWindow());
      act(() => void vi.advanceTimersByTime(100));
      act(() => openSettingsWindow('hotkeys'));
      expect(windowState()).toBe('open');
      expect($('.settings__content').getAttribute('data-section')).toBe('hotkeys');
      act(() => void vi.advanceTimersByTime(SETTINGS_LEAVE_MS * 2));
      expect(windowState()).toBe('open');
      expect(document.activeElement).toBe($('[data-testid="settings-window"]'));
      // Escape still closes the new one.
      pressEscape();
      expect(windowState()).toBe('closing');
    });

    it('leaves the focus where the user put it during the exit', () => {
      const other = document.createElement('input');
      container.after(other);
      act(() => closeSettingsWindow());
      other.focus();
      act(() => void vi.advanceTimersByTime(SETTINGS_LEAVE_MS));
      expect(windowState()).toBe('gone');
      expect(document.activeElement).toBe(other);
      other.remove();
    });

    it('goes at once when the system asks for reduced motion', () => {
      vi.stubGlobal('matchMedia', (query: string) => ({ matches: query === '(prefers-reduced-motion: reduce)' }));
      try {
        pressEscape();
        act(() => void vi.advanceTimersByTime(0));
        expect(windowState()).toBe('gone');
        expect(document.activeElement).toBe(opener);
      } finally {
        vi.unstubAllGlobals();
      }
    });
  });

  it.each<[string, JsonObject, SettingsSection, string, string, JsonObject]>([
    ['summary ask', {}, 'resumen', 'Ask when stopping', 'meetingSummary', {
      enabledPromptOnStop: false,
      executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE,
    }],
    ['automatic titles', { naming: { auto: false } }, 'naming', 'Automatic titles', 'naming', {
      auto: true,
      llmEnabled: false,
    }],
    ['folder sorting', { folders: {} }, 'naming', 'Sort recordings into projects automatically', 'folders', {
      autoApplySuggestion: true,
    }],
    ['saving', { recording: { webhookUrl: 'https://x' } }, 'recording', 'Save file', 'recording', {
      webhookUrl: 'https://x',
      saveRecording: false,
    }],
    ['auto transcribe', { recording: {} }, 'recording', 'Transcribe automatically', 'recording', {
      autoTranscribe: false,
    }],
  ])('a switch (%s) merges into its section over the defaults', async (_name, stored, section, label, key, expected) => {
    await show(stored, section);
    act(() => switchNamed(label).click());
    await flush();
    expect(lastSaved()[key]).toEqual(expected);
  });

  it('keeps the webhook URL when the switch goes off, and shows its field only while on', async () => {
    await show({ recording: { webhookEnabled: true, webhookUrl: 'https://hook.test/a' } }, 'recording');
    const url = $<HTMLInputElement>('#settings-webhook-url');
    expect(url.value).toBe('https://hook.test/a');
    act(() => switchNamed('Webhook enabled').click());
    await flush();
    expect($('#settings-webhook-url')).toBeNull();
    expect(lastSaved().recording).toEqual({ webhookEnabled: false, webhookUrl: 'https://hook.test/a' });
  });

  it('writes the template when the field is left, and Reset writes the built-in one even when equal', async () => {
    await show({}, 'resumen');
    const area = $<HTMLTextAreaElement>('#settings-summary-template');
    expect(area.value).toBe(DEFAULT_SUMMARY_TEMPLATE);
    input(area, 'Short notes on {transcript}');
    await flush();
    expect(saved).toEqual([]);
    leave(area);
    await flush();
    expect(lastSaved().meetingSummary).toEqual({
      enabledPromptOnStop: true,
      executivePromptTemplate: 'Short notes on {transcript}',
    });
    act(() => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Reset')!.click());
    await flush();
    act(() => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Reset')!.click());
    await flush();
    expect(saved).toHaveLength(3);
    expect((lastSaved().meetingSummary as JsonObject).executivePromptTemplate).toBe(DEFAULT_SUMMARY_TEMPLATE);
  });

  it('switches the language at once, keeping the theme entry, and ignores unknown values', async () => {
    await show({ appearance: { theme: 'dark' } }, 'appearance');
    const select = $<HTMLSelectElement>('#settings-language');
    choose(select, 'xx');
    await flush();
    expect(saved).toEqual([]);
    choose(select, 'es');
    await flush();
    expect(lastSaved().appearance).toEqual({ theme: 'dark', locale: 'es' });
    expect($('.settings__heading').textContent).not.toBe('Settings');
  });

  it('writes "auto" for a missing theme on a language change', async () => {
    await show({ appearance: {} }, 'appearance');
    choose($<HTMLSelectElement>('#settings-language'), 'es');
    await flush();
    expect(lastSaved().appearance).toEqual({ theme: 'auto', locale: 'es' });
  });

  it('offers setup again only with its callback, not while a capture is busy', async () => {
    const onRunSetup = vi.fn();
    await show({}, 'appearance', { onRunSetup, lockHeld: true });
    const button = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Run setup again')!;
    expect(button.disabled).toBe(true);
    act(() => render(null, container));
    await show({}, 'appearance', { onRunSetup });
    const enabled = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Run setup again')!;
    act(() => enabled.click());
    expect(onRunSetup).toHaveBeenCalledOnce();
  });

  describe('microphones', () => {
    const devices = (list: Array<Partial<MediaDeviceInfo>> | Error) => {
      Object.defineProperty(navigator, 'mediaDevices', {
        configurable: true,
        value: {
          enumerateDevices: () => (list instanceof Error ? Promise.reject(list) : Promise.resolve(list)),
        },
      });
    };
    const options = () => [...container.querySelectorAll('select[aria-label="Input microphone"] option')].map((o) => o.textContent);

    it('lists the inputs, names unlabelled ones by position, and "Automatic" removes the choice', async () => {
      devices([
        { kind: 'audioinput', deviceId: 'a', label: 'Headset' },
        { kind: 'audiooutput', deviceId: 'o', label: 'Speakers' },
        { kind: 'audioinput', deviceId: 'b', label: '' },
      ]);
      await show({}, 'recording');
      expect(options()).toEqual(['Automatic (system default)', 'Headset', 'Microphone 2']);
      const select = $<HTMLSelectElement>('select[aria-label="Input microphone"]');
      choose(select, 'b');
      expect(window.localStorage.getItem(MIC_STORAGE_KEY)).toBe('b');
      choose(select, '');
      expect(window.localStorage.getItem(MIC_STORAGE_KEY)).toBeNull();
      expect(saved).toEqual([]);
    });

    it('leaves only "Automatic" when the enumeration fails', async () => {
      devices(new Error('NotAllowedError'));
      window.localStorage.setItem(MIC_STORAGE_KEY, 'gone');
      await show({}, 'recording');
      expect(options()).toEqual(['Automatic (system default)']);
      expect(window.localStorage.getItem(MIC_STORAGE_KEY)).toBe('gone');
    });
  });

  describe('transcription', () => {
    const credits = (balance: number, level: CreditsView['level'], paused = false): CreditsView => ({
      credits: {
        balance_mc: balance * 1000,
        balance_credits: balance,
        rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
        estimate: { live_seconds: 3660, file_seconds: 59 },
        cloud_paused: paused,
        orv_mc_per_call: 1,
      },
      level,
      error: null,
      paused,
    });

    it.each<[string, CreditsView, string[], string[]]>([
      ['low', credits(9.99, 'low'), ['9.9 credits', 'About 1 h 1 min of live transcription or under 1 min of audio files.'], ['Buy credits, or switch']],
      ['exhausted', credits(0, 'exhausted'), ['No credits left', 'Buy credits, or switch to your own Deepgram key.'], ['About ']],
      ['paused', credits(50, 'ok', true), ['50 credits', 'Sonvale Cloud is paused for now.'], ['Buy credits, or switch']],
      ['loading', { credits: null, level: 'ok', error: null, paused: false }, ['Loading balance…'], ['About ']],
      ['unavailable', { credits: null, level: 'ok', error: { kind: 'Network' }, paused: false }, ['Balance unavailable'], []],
    ])('shows the %s credit block', async (_name, view, shown, hidden) => {
      await show({ transcription: { provider: 'cloud' } }, 'transcription', {
        credits: view,
        onTranscriptionProviderChange: () => {},
      });
      const block = $('[data-testid="credit-block"]').textContent ?? '';
      for (const part of shown) expect(block).toContain(part);
      for (const part of hidden) expect(block).not.toContain(part);
    });

    it('shows the key field for "own" and the models for "local", and writes the key only when left', async () => {
      answers.local_stt_status = () => ({
        ok: { engineAvailable: true, tier: 'base', activeModel: null, models: [] },
      });
      const onTranscriptionProviderChange = vi.fn();
      const store = await show({ transcription: { provider: 'cloud' } }, 'transcription', {
        credits: credits(50, 'ok'),
        onTranscriptionProviderChange,
      });
      expect($('#settings-deepgram-key')).toBeNull();
      expect($('[data-testid="local-models"]')).toBeNull();
      act(() => $<HTMLInputElement>('input[value="own"]').click());
      expect(onTranscriptionProviderChange).toHaveBeenCalledWith('own');

      act(() => store.updateSection('transcription', { provider: 'own' }));
      await flush();
      saved = [];
      const key = $<HTMLInputElement>('#settings-deepgram-key');
      expect(key.type).toBe('password');
      input(key, 'dg_secret');
      await flush();
      expect(saved).toEqual([]);
      leave(key);
      await flush();
      expect((lastSaved().transcription as JsonObject).apiKey).toBe('dg_secret');
      input(key, '');
      leave(key);
      await flush();
      expect((lastSaved().transcription as JsonObject).apiKey).toBe('');

      act(() => store.updateSection('transcription', { provider: 'local' }));
      await flush();
      expect($('#settings-deepgram-key')).toBeNull();
      expect($('[data-testid="local-no-model"]')).not.toBeNull();
    });

    it('downloads with progress of its own model only, removes, and shows the errors', async () => {
      let status = {
        engineAvailable: true,
        tier: 'base',
        activeModel: 'base' as string | null,
        models: [
          { key: 'base', sizeBytes: 574_000_000, installed: true, recommended: false, downloading: false },
          { key: 'large-v3-turbo-q5_0', sizeBytes: 1_620_000_000, installed: false, recommended: true, downloading: false },
        ],
      };
      let finishDownload: ((reply: { ok: unknown } | { err: unknown }) => void) | null = null;
      answers.local_stt_status = () => ({ ok: structuredClone(status) });
      answers.local_stt_delete = () => ({ err: 'model is in use' });
      await show({ transcription: { provider: 'local' } }, 'transcription', {
        credits: credits(50, 'ok'),
        onTranscriptionProviderChange: () => {},
      });
      const row = (key: string) => $(`[data-model="${key}"]`);
      expect(text()).toContain('Recommended for this computer: Large v3 Turbo (higher quality)');
      expect(row('base').textContent).toContain('574 MB download');
      expect(row('large-v3-turbo-q5_0').textContent).toContain('1.6 GB download');

      // The download's answer is held back so that progress can arrive meanwhile.
      page.socket().respond = ({ cmd, args }) => {
        if (cmd === 'local_stt_download') {
          finishDownload = (reply) => {
            const sent = page.socket().sentJson() as Array<{ id: number; cmd: string }>;
            const call = sent.filter((frame) => frame.cmd === 'local_stt_download').pop()!;
            page.socket().receive({ id: call.id, ...reply });
          };
          return undefined;
        }
        const answer = answers[cmd];
        return answer ? answer((args ?? {}) as Record<string, unknown>) : { ok: null };
      };
      act(() => row('large-v3-turbo-q5_0').querySelector('button')!.click());
      await flush();
      const button = () => row('large-v3-turbo-q5_0').querySelector('button')!;
      expect([button().textContent, button().disabled]).toEqual(['Downloading 0%', true]);
      act(() => page.socket().receive({ event: 'local-stt:progress', payload: { model: 'base', downloaded: 9, total: 10 } }));
      expect(button().textContent).toBe('Downloading 0%');
      act(() =>
        page.socket().receive({ event: 'local-stt:progress', payload: { model: 'large-v3-turbo-q5_0', downloaded: 42, total: 100 } }),
      );
      expect(button().textContent).toBe('Downloading 42%');
      expect(row('large-v3-turbo-q5_0').querySelector('progress')?.getAttribute('value')).toBe('42');

      act(() => finishDownload!({ err: 'checksum mismatch' }));
      await flush();
      expect(text()).toContain('The model download failed: checksum mismatch');
      expect(button().textContent).toBe('Download');

      act(() => row('base').querySelector('button')!.click());
      await flush();
      expect($('[role="alert"]').textContent).toBe('model is in use');

      // Removing the active model: the refresh shows the hint.
      answers.local_stt_delete = () => ({ ok: null });
      status = { ...status, activeModel: null, models: status.models.map((m) => ({ ...m, installed: false })) };
      act(() => row('base').querySelector('button')!.click());
      await flush();
      expect($('[data-testid="local-no-model"]')).not.toBeNull();
      expect(container.querySelector('[role="alert"]')).toBeNull();
    });
  });

  describe('Tavrel', () => {
    it('shows stored values clamped without writing, and writes what the user moves', async () => {
      await show(
        { aiCoach: { enabled: true, minIntervalMs: 2500, orv: { minActionProbability: 0.3, timeoutMs: 6000 } } },
        'coach',
      );
      const threshold = $<HTMLInputElement>('#coach-threshold');
      expect(threshold.value).toBe('80');
      expect(text()).toContain('80 %');
      expect($<HTMLInputElement>('#coach-interval').value).toBe('4');
      expect(text()).toContain('Time limit: 30 s');
      expect(saved).toEqual([]);

      input(threshold, '45');
      await flush();
      expect((lastSaved().aiCoach as JsonObject).orv).toEqual({ minActionProbability: 0.45, timeoutMs: 6000 });
      input($<HTMLInputElement>('#coach-interval'), '7');
      await flush();
      expect((lastSaved().aiCoach as JsonObject).minIntervalMs).toBe(7000);
    });

    it('shows the effective service and detector, and a choice of service is explicit', async () => {
      await show({ aiCoach: { provider: 'ollama', orv: { apiKey: 'k' } } }, 'coach');
      expect($<HTMLSelectElement>('#coach-provider').value).toBe('sonvale-cloud');
      expect($<HTMLSelectElement>('#coach-decider').value).toBe('orv');
      choose($<HTMLSelectElement>('#coach-provider'), 'ollama');
      await flush();
      expect(lastSaved().aiCoach).toMatchObject({ provider: 'ollama', providerExplicit: true });
      expect($<HTMLSelectElement>('#coach-provider').value).toBe('ollama');
      expect($<HTMLInputElement>('#coach-url').placeholder).toBe('http://127.0.0.1:11434');

      // Clearing the detector key (when left) hands the decision to the cloud, which hides the field.
      const key = $<HTMLInputElement>('#coach-orv-key');
      input(key, '');
      await flush();
      expect($('#coach-orv-key')).not.toBeNull();
      leave(key);
      await flush();
      expect($<HTMLSelectElement>('#coach-decider').value).toBe('sonvale-cloud');
      expect($('#coach-orv-key')).toBeNull();
    });

    it('merges a service field into that service’s entry, keeping the others', async () => {
      await show(
        {
          aiCoach: {
            provider: 'openai',
            providerExplicit: true,
            providers: { openai: { model: 'gpt-x' }, mistral: { apiKey: 'm' } },
          },
        },
        'coach',
      );
      const key = $<HTMLInputElement>('#coach-api-key');
      input(key, 'sk-new');
      leave(key);
      await flush();
      expect((lastSaved().aiCoach as JsonObject).providers).toEqual({
        openai: { model: 'gpt-x', apiKey: 'sk-new' },
        mistral: { apiKey: 'm' },
      });
    });

    it.each<[string, JsonObject, { ok: unknown } | { err: unknown }, string, string | null]>([
      ['success', { provider: 'openai', providerExplicit: true, providers: { openai: { apiKey: 'sk-a' } } }, { ok: 'pong' }, '✓ OK', null],
      [
        'a long failure',
        { provider: 'openai', providerExplicit: true, providers: { openai: { apiKey: 'sk-a' } } },
        { err: 'OpenAI answered 401 Unauthorized: the key sk-… is not valid for this project' },
        '✕ OpenAI answered 401 Unauthorized: the ke',
        'OpenAI answered 401 Unauthorized: the key sk-… is not valid for this project',
      ],
    ])('tests the connection: %s', async (_name, coach, reply, shown, tooltip) => {
      answers.ai_coach_test_connection = () => reply;
      await show({ aiCoach: coach }, 'coach');
      act(() => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Test')!.click());
      await flush();
      const result = $('[data-testid="coach-test-result"]');
      expect(result.textContent).toBe(shown);
      expect(result.getAttribute('title')).toBe(tooltip);
      const call = page.socket().sentJson().find((frame) => (frame as { cmd: string }).cmd === 'ai_coach_test_connection');
      expect(call).toMatchObject({ args: { providerCfg: { kind: 'openai', apiKey: 'sk-a', model: 'gpt-4o-mini' } } });
    });

    it('tests the cloud with the device token and no URL', async () => {
      answers.cloud_device_token = () => ({ ok: 'device-token' });
      answers.ai_coach_test_connection = () => ({ ok: 'pong' });
      await show({ aiCoach: { provider: 'sonvale-cloud' } }, 'coach');
      act(() => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Test')!.click());
      await flush();
      const call = page.socket().sentJson().find((frame) => (frame as { cmd: string }).cmd === 'ai_coach_test_connection') as {
        args: { providerCfg: JsonObject };
      };
      expect(call.args.providerCfg).toEqual({ kind: 'sonvale-cloud', apiKey: 'device-token', model: 'claude-haiku-5-5' });
    });
  });
});
