// The settings documents and the back end's settings that follow the page.

import { callCommand } from '../bridge';
import { unit, type JsonObject } from './common';

export type SettingsDocument = JsonObject;

export const ConfigApi = {
  loadAppConfiguration: () => callCommand<SettingsDocument>('get_config'),
  saveAppConfiguration: (config: SettingsDocument) => unit(callCommand('save_config', { config })),
  loadTranscriptionConfig: () => callCommand<JsonObject>('get_transcription_config'),
  saveTranscriptionConfig: (config: JsonObject) => unit(callCommand('save_transcription_config', { config })),
  getDeepgramApiKey: () => callCommand<string>('get_deepgram_api_key'),
  setPromptLanguage: (language: string) => unit(callCommand('set_prompt_language', { language })),
};
