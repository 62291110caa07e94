// The local model engine as the engine screens and the AI settings see it.

import { signal } from '@preact/signals';
import type { EngineStatus } from '../api/engine';

export const engineStore = {
  /** The last answer of `engine_status`; null until one has arrived. */
  status: signal<EngineStatus | null>(null),
};
