// A recording session and its audio: the streamed WAV file the page writes
// PCM blocks into, the audio sources, and the system audio the back end
// captures natively and hands over as events.

import { callCommand, subscribeEvent, type EventCallback, type Unsubscribe } from '../bridge';
import { unit } from './common';
import type { Recording } from './recordings';

export interface AudioSource {
  id: string;
  name: string;
  kind: 'audioinput' | 'audiooutput';
}

export interface SystemAudioStartResult {
  captureId: string;
  source: string;
  state: string;
  inputSampleRate: number;
  outputSampleRate: number;
  channels: number;
}

export interface SystemAudioChunk {
  captureId: string;
  sequence: number;
  /** Bytes of signed 16-bit little-endian mono samples at 48 kHz. */
  pcm: Uint8Array;
}

export interface CaptureError {
  captureId: string;
  phase: 'startup' | 'runtime';
  code: string;
  recoverable: boolean;
  message: string;
}

export const CaptureApi = {
  getAudioSources: () => callCommand<AudioSource[]>('get_audio_sources'),
  startStreamingRecording: (sampleRate = 48000, channels = 1) =>
    callCommand<string>('start_recording_stream', { sampleRate, channels }),
  /**
   * A block's bytes go unchanged as the raw body of a binary frame, the session
   * in its header. An array of byte values goes as the JSON call, where the
   * back end checks each value.
   */
  writeAudioChunk: (sessionId: string, chunk: ArrayBuffer | ArrayBufferView | readonly number[]) =>
    unit(
      Array.isArray(chunk)
        ? callCommand('write_audio_chunk', { sessionId, chunk: [...(chunk as readonly number[])] })
        : callCommand('write_audio_chunk', {}, {
            body: chunk as ArrayBuffer | ArrayBufferView,
            headers: { 'x-session-id': sessionId },
          }),
    ),
  finalizeRecording: (sessionId: string, duration: number, title: string, folderId?: string | null) =>
    callCommand<Recording>('finalize_recording', { sessionId, duration, title, folderId: folderId ?? null }),
  abortRecording: (sessionId: string) => unit(callCommand('abort_recording', { sessionId })),
  /** Rejects with the `CaptureError` object of the back end. */
  startSystemAudioCapture: (captureId: string) =>
    callCommand<SystemAudioStartResult>('start_system_audio_capture', { captureId }),
  stopSystemAudioCapture: (captureId?: string | null) =>
    unit(callCommand('stop_system_audio_capture', { captureId: captureId ?? null })),

  onSystemAudioInfo: (callback: EventCallback<SystemAudioStartResult>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-info', callback),
  onSystemAudioChunk: (callback: EventCallback<SystemAudioChunk>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-chunk', callback),
  onSystemAudioError: (callback: EventCallback<CaptureError>): Promise<Unsubscribe> =>
    subscribeEvent('system-audio-error', callback),
};
