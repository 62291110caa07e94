// The AI services offered for the copilot.

import type { Texts } from '../types';
import type { en } from '../en/providers';

export const es: Texts<typeof en> = {
  'ai.hint.deepseekFlash': 'Rápido y económico. Sirve para la mayoría de las reuniones.',
  'ai.hint.deepseekPro': 'Respuestas más elaboradas, algo más lento.',
  'ai.hint.deepseekChat': 'Modelo general anterior. Se mantiene por compatibilidad.',
  'ai.hint.deepseekReasoner': 'Modelo de razonamiento anterior. Más lento; se mantiene por compatibilidad.',
  'ai.hint.local': 'Funciona en este ordenador con el motor integrado. Gratis y privado; no necesitas clave.',
  'ai.hint.ollama': 'Usa un servidor de Ollama que ya tengas en marcha. No necesitas clave.',
  'ai.hint.openai': 'Necesitas una clave de API de OpenAI (sk-…).',
  'ai.hint.anthropic': 'Necesitas una clave de API de Anthropic (sk-ant-…).',
  'ai.hint.gemini': 'Necesitas una clave de API de Google AI Studio.',
  'ai.hint.mistral': 'Necesitas una clave de API de Mistral.',
  'ai.hint.deepseek': 'Necesitas una clave de API de DeepSeek. Elige el modelo abajo.',
  'ai.hint.minimax': 'Necesitas una clave de API de MiniMax.',
  'ai.hint.compat': 'Cualquier servidor compatible con la API de OpenAI. Indica su URL, clave y modelo.',
  'ai.label.local': 'Local (integrado)',
  'ai.hint.sonvaleCloud': 'Claude Haiku 5.5 en Sonvale Cloud. No necesitas clave de API; usa tus créditos de la nube.',
};
