// The main window's live captions and transcription log.

import { cloudCredits } from '../credits';
import { settingsStore } from '../settings';
import { LiveCaptions, pageLiveServices } from './liveCaptions';

export * from './format';
export * from './liveCaptions';
export * from './liveClient';
export * from './transcriptionLog';

export const liveCaptions = new LiveCaptions({
  settings: () => {
    const transcription = settingsStore.transcription.peek();
    return {
      provider: transcription.provider,
      deepgramKey: transcription.deepgramKey,
      language: transcription.language,
      selectedModel: transcription.selectedModel,
    };
  },
  services: pageLiveServices,
  credits: cloudCredits,
});
