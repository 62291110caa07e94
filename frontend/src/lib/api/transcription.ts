// Transcribing a whole file with whichever service the settings choose.

import { callCommand } from '../bridge';
import { CloudApi } from './cloud';
import { ConfigApi } from './config';
import { LocalSttApi } from './localStt';

export type TranscriptionProvider = 'cloud' | 'local' | 'own';

/** The effective transcription settings (provider already resolved). */
export interface TranscriptionSettings {
  provider: TranscriptionProvider;
  language?: string | null;
  selectedModel?: string | null;
  apiKey?: string | null;
}

/**
 * Transcribes a whole file with the provider the settings name.
 * Language and model fall back to "en" and "nova-3"; with the user's own
 * Deepgram account a key in the settings (even an empty one) wins over the
 * stored one, which is fetched only when the settings carry none.
 */
async function transcribeWithProvider(filePath: string, settings: TranscriptionSettings): Promise<string> {
  const language = settings.language || 'en';
  const model = settings.selectedModel || 'nova-3';
  if (settings.provider === 'cloud') return CloudApi.transcribeFile(filePath, language, model);
  if (settings.provider === 'local') return LocalSttApi.transcribeFile(filePath, language);
  const apiKey = typeof settings.apiKey === 'string' ? settings.apiKey : await ConfigApi.getDeepgramApiKey();
  return callCommand<string>('transcribe_audio', { filePath, apiKey, language, model });
}

export const TranscriptionApi = {
  transcribeAudio: transcribeWithProvider,
  transcribeOnly: transcribeWithProvider,
};
