// The AI services offered for the copilot.

export const en = {
  'ai.hint.deepseekFlash': 'Fast and cheap. Good for most meetings.',
  'ai.hint.deepseekPro': 'More thorough answers, a little slower.',
  'ai.hint.deepseekChat': 'Previous general model. Kept for compatibility.',
  'ai.hint.deepseekReasoner': 'Previous reasoning model. Slower; kept for compatibility.',
  'ai.hint.local': 'Runs on this computer with the built-in engine. Free and private; no key needed.',
  'ai.hint.ollama': 'Uses an Ollama server you already run. No key needed.',
  'ai.hint.openai': 'Needs an OpenAI API key (sk-…).',
  'ai.hint.anthropic': 'Needs an Anthropic API key (sk-ant-…).',
  'ai.hint.gemini': 'Needs a Google AI Studio API key.',
  'ai.hint.mistral': 'Needs a Mistral API key.',
  'ai.hint.deepseek': 'Needs a DeepSeek API key. Choose the model below.',
  'ai.hint.minimax': 'Needs a MiniMax API key.',
  'ai.hint.compat': 'Any server that speaks the OpenAI API. Enter its URL, key and model.',
  'ai.label.local': 'Local (built-in)',
  'ai.hint.sonvaleCloud': 'Claude Haiku 5.5 on Sonvale Cloud. No API key needed; uses your cloud credits.',
} satisfies Record<string, string>;
