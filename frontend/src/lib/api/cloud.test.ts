import { afterEach, describe, expect, it } from 'vitest';
import { installPageBridge, type Responder } from '../../test/fakeBridge';
import {
  CloudApi,
  PartialTranscriptError,
  cloudErrorMessage,
  describeCloudFailure,
  normalizeCloudError,
  type CloudError,
} from './cloud';

describe('cloud error normalisation', () => {
  it.each([
    ['a known kind', { kind: 'NoCredits' }, { kind: 'NoCredits' }],
    ['a detail text', { kind: 'Local', detail: 'ffmpeg said no' }, { kind: 'Local', detail: 'ffmpeg said no' }],
    ['a detail that is not text', { kind: 'Local', detail: 42 }, { kind: 'Local' }],
    ['a detail on another kind', { kind: 'Network', detail: 'dns' }, { kind: 'Network', detail: 'dns' }],
    ['extra keys', { kind: 'Paused', extra: true }, { kind: 'Paused' }],
    ['a plain string', 'Network down', { kind: 'Server' }],
    ['an unknown kind', { kind: 'Quota' }, { kind: 'Server' }],
    ['a kind of the wrong case', { kind: 'unauthorized' }, { kind: 'Server' }],
    ['null', null, { kind: 'Server' }],
    ['an Error', new Error('x'), { kind: 'Server' }],
  ])('turns %s into the closed set', (_label, value, expected) => {
    expect(normalizeCloudError(value)).toStrictEqual(expected);
  });
});

describe('cloud error messages', () => {
  it.each<[CloudError, string]>([
    [{ kind: 'Unauthorized' }, 'Your Sonvale account could not be verified. Check your account in Settings.'],
    [{ kind: 'NoCredits' }, "You're out of cloud credits."],
    [{ kind: 'TooManyStreams' }, 'Cloud transcription is already running on another device.'],
    [{ kind: 'Network' }, 'Could not reach Sonvale Cloud. Check your connection.'],
    [{ kind: 'Failed' }, 'Cloud transcription failed, try again.'],
    [{ kind: 'Paused' }, 'Sonvale Cloud is paused for now. Try again later, or use your own keys or this computer.'],
    [{ kind: 'Local' }, 'This audio file could not be prepared for upload.'],
    [{ kind: 'Local', detail: 'Unsupported sample format' }, 'Unsupported sample format'],
    [{ kind: 'Server' }, 'Sonvale Cloud had a problem. Try again in a moment.'],
  ])('%j reads %j', (error, message) => {
    expect(cloudErrorMessage(error)).toBe(message);
  });
});

describe('describing a cloud failure', () => {
  it('words a partial transcript with its reason and keeps the text', () => {
    const error = new PartialTranscriptError('first half', { kind: 'NoCredits' });
    expect(error.message).toBe('Cloud transcription incomplete: NoCredits');
    expect(describeCloudFailure(error)).toStrictEqual({
      message:
        "Transcription stopped part-way: You're out of cloud credits. The text received so far was saved.",
      cloud: { kind: 'NoCredits' },
      partialText: 'first half',
    });
  });

  it('words a cloud error object by its kind', () => {
    expect(describeCloudFailure({ kind: 'Local', detail: 'odd file', more: 1 })).toStrictEqual({
      message: 'odd file',
      cloud: { kind: 'Local', detail: 'odd file' },
    });
  });

  it.each([['a string', 'boom'], ['an unknown kind', { kind: 'Quota' }], ['an Error', new Error('x')], ['null', null]])(
    'leaves %s to the caller',
    (_label, value) => {
      expect(describeCloudFailure(value)).toBeNull();
    },
  );
});

describe('CloudApi', () => {
  let page: ReturnType<typeof installPageBridge> | undefined;
  afterEach(() => page?.restore());

  const answering = (reply: ReturnType<Responder>) => {
    page = installPageBridge(() => reply);
  };

  it.each([
    ['a text answer', 'hello there', 'hello there'],
    ['a complete transcript object', { text: 'all of it', incomplete: null }, 'all of it'],
  ])('file transcription returns %s as text', async (_label, ok, expected) => {
    answering({ ok });
    await expect(CloudApi.transcribeFile('/r.wav', 'en', 'nova-3')).resolves.toBe(expected);
  });

  it('file transcription that stopped part-way rejects with what arrived and the normalised reason', async () => {
    answering({ ok: { text: 'part one', incomplete: { kind: 'Network', detail: 'reset' } } });
    const error = await CloudApi.transcribeFile('/r.wav', 'en', 'nova-3').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PartialTranscriptError);
    expect((error as PartialTranscriptError).text).toBe('part one');
    expect((error as PartialTranscriptError).reason).toStrictEqual({ kind: 'Network', detail: 'reset' });
  });

  it('an unknown kind as the reason of a partial transcript becomes "Server"', async () => {
    answering({ ok: { text: 'p', incomplete: { kind: 'Weird' } } });
    const error = await CloudApi.transcribeFile('/r.wav', 'en', 'nova-3').catch((e: unknown) => e);
    expect((error as PartialTranscriptError).reason).toStrictEqual({ kind: 'Server' });
  });

  it.each([
    ['a cloud error', { kind: 'TooManyStreams' }, { kind: 'TooManyStreams' }],
    ['a plain text', 'Command cloud_credits not found', { kind: 'Server' }],
    ['an unknown kind', { kind: 'Quota' }, { kind: 'Server' }],
  ])('every call rejects with %s normalised', async (_label, err, expected) => {
    answering({ err });
    const calls: Array<() => Promise<unknown>> = [
      () => CloudApi.transcribeFile('/r.wav', 'en', 'nova-3'),
      () => CloudApi.getDeviceToken(),
      () => CloudApi.getCredits(),
      () => CloudApi.getCreditPacks(),
      () => CloudApi.preflightStream({}),
      () => CloudApi.openCheckout('https://x.example'),
    ];
    for (const call of calls) await expect(call()).rejects.toStrictEqual(expected);
  });

  it('a lost connection counts as "Server"', async () => {
    page = installPageBridge(() => undefined);
    const credits = CloudApi.getCredits();
    page.socket().drop();
    await expect(credits).rejects.toStrictEqual({ kind: 'Server' });
  });
});
