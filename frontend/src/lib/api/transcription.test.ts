import { afterEach, describe, expect, it } from 'vitest';
import { installPageBridge } from '../../test/fakeBridge';
import { TranscriptionApi, type TranscriptionSettings } from './transcription';

describe('file transcription dispatch', () => {
  let page: ReturnType<typeof installPageBridge> | undefined;
  afterEach(() => page?.restore());

  const commandsFor = async (settings: TranscriptionSettings, storedKey = 'stored-key') => {
    page = installPageBridge(({ cmd }) => {
      if (cmd === 'get_deepgram_api_key') return { ok: storedKey };
      if (cmd === 'transcribe_audio_cloud') return { ok: { text: 'cloud text', incomplete: null } };
      return { ok: `${cmd} text` };
    });
    const text = await TranscriptionApi.transcribeAudio('/r.wav', settings);
    return { text, sent: page.socket().sentJson().map((m) => { const { cmd, args } = m as { cmd: string; args: unknown }; return { cmd, args }; }) };
  };

  it.each<[string, TranscriptionSettings, string, Array<{ cmd: string; args: unknown }>]>([
    [
      'cloud with defaults',
      { provider: 'cloud' },
      'cloud text',
      [{ cmd: 'transcribe_audio_cloud', args: { filePath: '/r.wav', language: 'en', model: 'nova-3' } }],
    ],
    [
      'cloud with empty texts falling back',
      { provider: 'cloud', language: '', selectedModel: '' },
      'cloud text',
      [{ cmd: 'transcribe_audio_cloud', args: { filePath: '/r.wav', language: 'en', model: 'nova-3' } }],
    ],
    [
      'local',
      { provider: 'local', language: 'es', selectedModel: 'whatever' },
      'transcribe_audio_local text',
      [{ cmd: 'transcribe_audio_local', args: { filePath: '/r.wav', language: 'es' } }],
    ],
    [
      'own with a key in the settings',
      { provider: 'own', language: 'de', selectedModel: 'nova-2', apiKey: 'settings-key' },
      'transcribe_audio text',
      [{ cmd: 'transcribe_audio', args: { filePath: '/r.wav', apiKey: 'settings-key', language: 'de', model: 'nova-2' } }],
    ],
    [
      'own with an empty key in the settings',
      { provider: 'own', apiKey: '' },
      'transcribe_audio text',
      [{ cmd: 'transcribe_audio', args: { filePath: '/r.wav', apiKey: '', language: 'en', model: 'nova-3' } }],
    ],
    [
      'own without a key',
      { provider: 'own' },
      'transcribe_audio text',
      [
        { cmd: 'get_deepgram_api_key', args: {} },
        { cmd: 'transcribe_audio', args: { filePath: '/r.wav', apiKey: 'stored-key', language: 'en', model: 'nova-3' } },
      ],
    ],
    [
      'own with a null key',
      { provider: 'own', apiKey: null },
      'transcribe_audio text',
      [
        { cmd: 'get_deepgram_api_key', args: {} },
        { cmd: 'transcribe_audio', args: { filePath: '/r.wav', apiKey: 'stored-key', language: 'en', model: 'nova-3' } },
      ],
    ],
  ])('%s', async (_label, settings, text, sent) => {
    const result = await commandsFor(settings);
    expect(result.text).toBe(text);
    expect(result.sent).toStrictEqual(sent);
  });

  it('transcribeOnly is the same dispatch', () => {
    expect(TranscriptionApi.transcribeOnly).toBe(TranscriptionApi.transcribeAudio);
  });

  it('passes a failure of the stored key through without transcribing', async () => {
    page = installPageBridge(({ cmd }) =>
      cmd === 'get_deepgram_api_key' ? { err: 'Permission denied' } : { ok: 'should not run' },
    );
    await expect(TranscriptionApi.transcribeAudio('/r.wav', { provider: 'own' })).rejects.toBe('Permission denied');
    expect(page.socket().sentJson()).toHaveLength(1);
  });
});
