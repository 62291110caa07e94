// The engine panel as the copilot settings show it for the built-in engine:
// the preferred model comes from and goes to `aiCoach.providers.local.model`,
// merged into the existing entry, and the document is saved whole.

import type { JsonObject } from '../../../lib/api/common';
import { asObject, coachSection, settingsStore, type SettingsStore } from '../../../lib/settings';
import { EnginePanel } from './EnginePanel';

/** The document with only the preferred local model changed. */
export function withPreferredLocalModel(document: JsonObject, model: string): JsonObject {
  const section = coachSection(document);
  const providers = asObject(section.providers) ?? {};
  const local = asObject(providers.local) ?? {};
  return { ...document, aiCoach: { ...section, providers: { ...providers, local: { ...local, model } } } };
}

export function preferredLocalModel(document: JsonObject): string | null {
  const model = asObject(asObject(coachSection(document).providers)?.local)?.model;
  return typeof model === 'string' && model !== '' ? model : null;
}

export function LocalEngineSettings({ store = settingsStore }: { store?: SettingsStore }) {
  const document = store.config.value;
  return (
    <EnginePanel
      preferredModel={preferredLocalModel(document)}
      onPreferredModelChange={(model) => store.updateConfig(withPreferredLocalModel(store.config.peek(), model))}
    />
  );
}
