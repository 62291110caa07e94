export * from './defaults';
export * from './effective';
export * from './providers';
export { SettingsStore, settingsStore, type SettingsBackend } from './store';
export { startLanguageSync } from './languageSync';
