// On-device speech-to-text in the back end: model management, file
// transcription and the raw-PCM window call of the live captions.

import { callCommand, subscribeEvent, type EventCallback, type Unsubscribe } from '../bridge';
import type { LocalSttModelKey, LocalSttProgress, LocalSttStatus, Segment } from './types';

export const LocalSttApi = {
  status(): Promise<LocalSttStatus> {
    return callCommand<LocalSttStatus>('local_stt_status');
  },

  async download(model: LocalSttModelKey | string): Promise<void> {
    await callCommand<null>('local_stt_download', { model });
  },

  async remove(model: LocalSttModelKey | string): Promise<void> {
    await callCommand<null>('local_stt_delete', { model });
  },

  transcribeFile(filePath: string, language: string): Promise<string> {
    return callCommand<string>('transcribe_audio_local', { filePath, language });
  },

  /** `samples`: signed 16-bit mono samples at 16 kHz; sent as they lie in memory (little-endian). */
  transcribeWindow(samples: Int16Array, language: string): Promise<Segment[]> {
    return callCommand<Segment[]>('local_stt_transcribe_pcm', {}, {
      body: samples,
      headers: { 'x-language': language },
    });
  },

  onProgress(callback: EventCallback<LocalSttProgress>): Promise<Unsubscribe> {
    return subscribeEvent<LocalSttProgress>('local-stt:progress', callback);
  },
};
