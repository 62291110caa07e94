// The AI services the copilot can use, in the order the settings offer them.

import type { ProviderKind } from '../api';
import type { TranslationKey } from '../i18n';

export type ProviderId = 'local' | ProviderKind;

export interface ProviderRow {
  id: ProviderId;
  /** Shown as it stands; the built-in engine's label is localised instead. */
  label: string;
  labelKey?: TranslationKey;
  /** No URL means the service's own endpoint (the back end knows it). */
  defaultUrl?: string;
  defaultModel?: string;
  needsKey: boolean;
  hintKey: TranslationKey;
}

export const PROVIDERS: readonly ProviderRow[] = [
  {
    id: 'local',
    label: 'Local (built-in)',
    labelKey: 'ai.label.local',
    defaultModel: 'qwen2.5:3b-instruct-q4_K_M',
    needsKey: false,
    hintKey: 'ai.hint.local',
  },
  {
    id: 'ollama',
    label: 'Ollama (local)',
    defaultUrl: 'http://127.0.0.1:11434',
    defaultModel: 'qwen2.5:3b',
    needsKey: false,
    hintKey: 'ai.hint.ollama',
  },
  { id: 'openai', label: 'OpenAI', defaultModel: 'gpt-4o-mini', needsKey: true, hintKey: 'ai.hint.openai' },
  {
    id: 'anthropic',
    label: 'Anthropic Claude',
    defaultModel: 'claude-haiku-4-5',
    needsKey: true,
    hintKey: 'ai.hint.anthropic',
  },
  { id: 'gemini', label: 'Google Gemini', defaultModel: 'gemini-2.5-flash', needsKey: true, hintKey: 'ai.hint.gemini' },
  { id: 'mistral', label: 'Mistral', defaultModel: 'mistral-small-latest', needsKey: true, hintKey: 'ai.hint.mistral' },
  {
    id: 'deepseek',
    label: 'DeepSeek',
    defaultUrl: 'https://api.deepseek.com',
    defaultModel: 'deepseek-flash',
    needsKey: true,
    hintKey: 'ai.hint.deepseek',
  },
  { id: 'minimax', label: 'MiniMax', defaultModel: 'MiniMax-M2', needsKey: true, hintKey: 'ai.hint.minimax' },
  { id: 'openai-compat', label: 'OpenAI-compatible (custom)', needsKey: true, hintKey: 'ai.hint.compat' },
  {
    id: 'sonvale-cloud',
    label: 'Sonvale Cloud',
    defaultModel: 'claude-haiku-5-5',
    needsKey: false,
    hintKey: 'ai.hint.sonvaleCloud',
  },
];

export function providerRow(id: unknown): ProviderRow | undefined {
  return PROVIDERS.find((row) => row.id === id);
}

/** DeepSeek's model list, in the order the settings show it. */
export const DEEPSEEK_MODELS: readonly { id: string; label: string; hintKey: TranslationKey }[] = [
  { id: 'deepseek-flash', label: 'DeepSeek V4.1 Flash', hintKey: 'ai.hint.deepseekFlash' },
  { id: 'deepseek-v4-pro', label: 'DeepSeek V4 Pro', hintKey: 'ai.hint.deepseekPro' },
  { id: 'deepseek-chat', label: 'deepseek-chat (legacy)', hintKey: 'ai.hint.deepseekChat' },
  { id: 'deepseek-reasoner', label: 'deepseek-reasoner (legacy)', hintKey: 'ai.hint.deepseekReasoner' },
];
