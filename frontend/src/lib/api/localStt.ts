// On-device speech-to-text in the back end: model management, file
// transcription and the raw-PCM window call of the live captions.

import { callCommand, subscribeEvent, type EventCallback, type Unsubscribe } from '../bridge';

export type LocalSttModelKey = 'base' | 'large-v3-turbo-q5_0';

export interface LocalSttModelStatus {
  key: string;
  sizeBytes: number;
  installed: boolean;
  recommended: boolean;
  downloading: boolean;
}

export interface LocalSttStatus {
  engineAvailable: boolean;
  tier: 'base' | 'turbo';
  models: LocalSttModelStatus[];
  activeModel: string | null;
}

export interface LocalSttProgress {
  model: string;
  downloaded: number;
  total: number;
}

export interface Segment {
  start: number;
  end: number;
  text: string;
}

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
