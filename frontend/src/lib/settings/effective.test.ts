import { afterEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../api';
import { setLocale } from '../i18n';
import { DEFAULT_SUMMARY_TEMPLATE, defaultCoachSection, defaultSettings } from './defaults';
import {
  buildProviderConfig,
  cloudAiErrorCode,
  describeCloudAiError,
  effectiveActionThreshold,
  effectiveCoach,
  effectiveCoachProvider,
  effectiveDecider,
  effectiveTranscription,
  mergeOneLevel,
  saveRecordingEnabled,
  webhookConfigured,
  withLocaleChoice,
  withSectionChange,
  type ProviderConfigSources,
} from './effective';

afterEach(() => setLocale('en'));

describe('merging a read document over the current one', () => {
  it('replaces whole sections and keeps the ones the file lacks', () => {
    const current = defaultSettings();
    const backend = {
      transcription: { enabled: false, language: 'en' },
      meetingDetection: { enabled: false },
      aiCoach: { enabled: true },
    };
    const merged = mergeOneLevel(current, backend);
    expect(merged.transcription).toEqual({ enabled: false, language: 'en' });
    expect(merged.meetingDetection).toEqual({ enabled: false });
    // A stored copilot section is used as stored, not completed from the defaults.
    expect(merged.aiCoach).toEqual({ enabled: true });
    expect(merged.naming).toEqual(current.naming);
    expect(merged.folders).toEqual({ autoApplySuggestion: false });
  });

  it.each([null, [], 'text', 3])('keeps the current document for a result %j that is not an object', (loaded) => {
    const current = defaultSettings();
    expect(mergeOneLevel(current, loaded)).toBe(current);
  });
});

describe('section changes', () => {
  it('completes the summary, naming and folders sections from their defaults', () => {
    expect(withSectionChange({}, 'meetingSummary', { enabledPromptOnStop: false }).meetingSummary).toEqual({
      enabledPromptOnStop: false,
      executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE,
    });
    expect(withSectionChange({ naming: { auto: false } }, 'naming', { llmEnabled: true }).naming).toEqual({
      auto: false,
      llmEnabled: true,
    });
  });

  it('spreads the stored section of the others and keeps every other section', () => {
    const document = { recording: { saveRecording: true, webhookUrl: 'https://x' }, extra: { a: 1 } };
    expect(withSectionChange(document, 'recording', { saveRecording: false })).toEqual({
      recording: { saveRecording: false, webhookUrl: 'https://x' },
      extra: { a: 1 },
    });
  });

  it.each([
    [{}, { locale: 'es', theme: 'auto' }],
    [{ appearance: { theme: 'dark', other: 1 } }, { theme: 'dark', other: 1, locale: 'es' }],
  ])('stores the language choice in %j with the theme entry', (document, appearance) => {
    expect(withLocaleChoice(document as JsonObject, 'es').appearance).toEqual(appearance);
  });

  it.each([
    [{}, true, false],
    [{ recording: { saveRecording: false } }, false, false],
    [{ recording: { webhookEnabled: true, webhookUrl: '  ' } }, true, false],
    [{ recording: { webhookEnabled: true, webhookUrl: 'https://hook' } }, true, true],
    [{ recording: { webhookEnabled: false, webhookUrl: 'https://hook' } }, true, false],
  ])('%j: save recording %s, webhook configured %s', (document, save, webhook) => {
    expect(saveRecordingEnabled(document as JsonObject)).toBe(save);
    expect(webhookConfigured(document as JsonObject)).toBe(webhook);
  });
});

describe('effective transcription settings', () => {
  it.each([
    [undefined, 'cloud'],
    ['cloud', 'cloud'],
    ['deepgram', 'cloud'],
    [7, 'cloud'],
    ['local', 'local'],
    ['own', 'own'],
  ])('provider %j gives %s', (provider, effective) => {
    const document = provider === undefined ? {} : { transcription: { provider } };
    expect(effectiveTranscription(document as JsonObject, undefined, null).provider).toBe(effective);
  });

  it('layers defaults, the transcription document and the settings section', () => {
    const result = effectiveTranscription(
      { transcription: { language: 'es', provider: 'own' } },
      { selectedModel: 'nova-2', autoTranscribe: false, language: 'fr' },
      'stored',
    );
    expect(result).toMatchObject({
      language: 'es',
      selectedModel: 'nova-2',
      autoTranscribe: false,
      enabled: true,
      webhookUrl: '',
      provider: 'own',
    });
  });

  it('falls back to "en" and "nova-3" for empty values and ignores an empty transcription document', () => {
    const result = effectiveTranscription({ transcription: { language: '', selectedModel: '' } }, {}, null);
    expect(result.language).toBe('en');
    expect(result.selectedModel).toBe('nova-3');
  });

  it.each([
    [{ apiKey: '  own  ' }, ' stored ', '  own  ', 'own'],
    [{ apiKey: '' }, 'stored', '', ''],
    [{}, ' stored ', undefined, 'stored'],
    [{}, null, undefined, ''],
  ])('key %j with the stored key %j: settings key %j, key in effect %j', (section, stored, apiKey, inEffect) => {
    const result = effectiveTranscription({ transcription: section }, undefined, stored);
    expect(result.apiKey).toBe(apiKey);
    expect(result.deepgramKey).toBe(inEffect);
  });
});

describe('effective copilot provider', () => {
  it.each([
    ['sonvale-cloud', {}, 'sonvale-cloud'],
    ['openai', {}, 'openai'],
    ['ollama', {}, 'sonvale-cloud'],
    ['ollama', { providers: { ollama: {} } }, 'sonvale-cloud'],
    ['ollama', { providers: { ollama: { url: 'http://127.0.0.1:11434' } } }, 'ollama'],
    ['ollama', { providerExplicit: true }, 'ollama'],
    ['anthropic', { providerExplicit: false }, 'sonvale-cloud'],
    ['local', { providerExplicit: true }, 'local'],
    [undefined, {}, 'sonvale-cloud'],
    ['no-such-service', { providerExplicit: true }, 'sonvale-cloud'],
  ])('%j with %j gives %s', (provider, rest, effective) => {
    const section = provider === undefined ? { ...rest } : { provider, ...rest };
    expect(effectiveCoachProvider(section as JsonObject)).toBe(effective);
  });

  it('uses the default section when the document has none and keeps a stored one as it is', () => {
    expect(effectiveCoach({})).toEqual({ ...defaultCoachSection(), provider: 'sonvale-cloud' });
    expect(effectiveCoach({ aiCoach: { provider: 'gemini', enabled: true } })).toEqual({
      provider: 'gemini',
      enabled: true,
    });
  });
});

describe('effective decider and threshold', () => {
  it.each([
    [{ decider: 'orv' }, 'orv'],
    [{ decider: 'sonvale-cloud', orv: { apiKey: 'key' } }, 'sonvale-cloud'],
    [{}, 'sonvale-cloud'],
    [{ orv: { apiKey: '   ' } }, 'sonvale-cloud'],
    [{ orv: { apiKey: 'k' } }, 'orv'],
    [{ decider: 'other', orv: { apiKey: 'k' } }, 'orv'],
  ])('%j gives %s', (section, decider) => {
    expect(effectiveDecider(section as JsonObject)).toBe(decider);
  });

  it.each([
    [0.4, 0.4],
    [0.95, 0.95],
    [0.6, 0.6],
    [0.39, 0.8],
    [0.96, 0.8],
    ['0.6', 0.8],
    [undefined, 0.8],
    [Number.NaN, 0.8],
    [Number.POSITIVE_INFINITY, 0.8],
  ])('threshold %j gives %s', (value, threshold) => {
    expect(effectiveActionThreshold(value)).toBe(threshold);
  });
});

describe('provider configuration', () => {
  function sources(status: unknown, port = 40123) {
    const calls: string[] = [];
    const value: ProviderConfigSources = {
      engineStatus: vi.fn(async () => {
        calls.push('engine_status');
        return status;
      }),
      engineStart: vi.fn(async () => {
        calls.push('engine_start');
        return port;
      }),
      deviceToken: vi.fn(async () => {
        calls.push('cloud_device_token');
        return 'device-token';
      }),
    };
    return { value, calls };
  }

  it.each([
    [
      'openai with a key',
      { provider: 'openai', providers: { openai: { apiKey: 'sk-1' } } },
      { kind: 'openai', apiKey: 'sk-1', model: 'gpt-4o-mini' },
    ],
    [
      "the user's url and model win",
      { provider: 'ollama', providers: { ollama: { url: 'http://10.0.0.2:11434', model: 'llama3' } } },
      { kind: 'ollama', url: 'http://10.0.0.2:11434', model: 'llama3' },
    ],
    ['ollama defaults', { provider: 'ollama' }, { kind: 'ollama', url: 'http://127.0.0.1:11434', model: 'qwen2.5:3b' }],
    [
      'deepseek defaults',
      { provider: 'deepseek', providers: { deepseek: { apiKey: 'k', url: '  ' } } },
      { kind: 'deepseek', url: 'https://api.deepseek.com', apiKey: 'k', model: 'deepseek-flash' },
    ],
    ['a custom server without values', { provider: 'openai-compat' }, { kind: 'openai-compat' }],
  ])('%s', async (_name, section, config) => {
    const { value, calls } = sources({ state: 'running', port: 1 });
    expect(await buildProviderConfig(section as JsonObject, value)).toStrictEqual(config);
    expect(calls).toEqual([]);
  });

  it('gives Sonvale Cloud the device token and no url', async () => {
    const { value, calls } = sources(null);
    const section = { provider: 'sonvale-cloud', providers: { 'sonvale-cloud': { url: 'https://x', apiKey: 'mine' } } };
    expect(await buildProviderConfig(section, value)).toStrictEqual({
      kind: 'sonvale-cloud',
      apiKey: 'device-token',
      model: 'claude-haiku-5-5',
    });
    expect(calls).toEqual(['cloud_device_token']);
  });

  it.each([
    ['running', { state: 'running', port: 51234, models: [] }, 'http://127.0.0.1:51234', ['engine_status']],
    ['running without a port', { state: 'running' }, 'http://127.0.0.1:11434', ['engine_status']],
    ['installed but stopped', { state: 'installed', models: [] }, 'http://127.0.0.1:40123', ['engine_status', 'engine_start']],
  ])('sends the built-in engine %s as ollama on loopback', async (_name, status, url, expectedCalls) => {
    const { value, calls } = sources(status);
    const section = { provider: 'local', providers: { local: { apiKey: 'ignored' } } };
    expect(await buildProviderConfig(section, value)).toStrictEqual({
      kind: 'ollama',
      url,
      model: 'qwen2.5:3b-instruct-q4_K_M',
    });
    expect(calls).toEqual(expectedCalls);
  });

  it("fails before anything is sent when the engine is not installed, with the caller's text", async () => {
    const { value, calls } = sources({ state: 'notInstalled' });
    await setLocale('es');
    await expect(buildProviderConfig({ provider: 'local' }, value, 'app.err.engineNotInstalled')).rejects.toThrow(
      'El motor local no está instalado. Ve a Ajustes → Tavrel.',
    );
    expect(calls).toEqual(['engine_status']);
  });

  it('refuses a provider id it does not know', async () => {
    await expect(buildProviderConfig({ provider: 'quantum' }, sources(null).value)).rejects.toThrow(/quantum/);
  });
});

describe('cloud AI errors', () => {
  it.each([
    ['provider said: cloud_ai_error:too_large (413) while streaming', 'too_large'],
    [new Error('cloud_ai_error:no_credits'), 'no_credits'],
    ['cloud_ai_error:paused', 'paused'],
    ['cloud_ai_error:quota', null],
    ['cloud_ai_error:', null],
    ['timeout', null],
    [{ message: 'cloud_ai_error:busy' }, null],
    [undefined, null],
  ])('%j gives %j', (error, code) => {
    expect(cloudAiErrorCode(error)).toBe(code);
  });

  it('describes a code with its message in the current language', () => {
    expect(describeCloudAiError('x cloud_ai_error:busy y')).toEqual({
      code: 'busy',
      message: 'Sonvale Cloud AI is busy. Try again in a moment.',
    });
    expect(describeCloudAiError('cloud_ai_error:paused')?.message).toBe(
      'Sonvale Cloud is paused for now. Try again later, or use your own keys or this computer.',
    );
    expect(describeCloudAiError('plain failure')).toBeNull();
  });
});
