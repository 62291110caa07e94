// The local model engine: its runtime, lifecycle, models and catalogue.

import { callCommand, type JsonValue } from '../bridge';
import { unit, type JsonObject } from './common';

/** Payload of "engine:progress" and "engine:model-progress". */
export interface EngineProgress {
  kind: string;
  label: string;
  downloaded: number;
  total: number;
}

export const EngineApi = {
  engineStatus: () => callCommand<JsonObject>('engine_status'),
  /** Resolves with the engine's port. */
  engineStart: () => callCommand<number>('engine_start'),
  engineStop: () => unit(callCommand('engine_stop')),
  engineInstalledModels: () => callCommand<JsonValue>('engine_installed_models'),
  engineInstall: () => callCommand<JsonValue>('engine_install'),
  enginePullModel: (model: string) => callCommand<JsonValue>('engine_pull_model', { model }),
  engineDeleteModel: (model: string) => callCommand<JsonValue>('engine_delete_model', { model }),
  engineWarmup: (model: string) => callCommand<JsonValue>('engine_warmup', { model }),
  engineSetModel: (model: string) => callCommand<JsonValue>('engine_set_model', { model }),
  engineBenchmark: (model: string) => callCommand<JsonValue>('engine_benchmark', { model }),
  engineRuntimeInfo: () => callCommand<JsonValue>('engine_runtime_info'),
  engineSystemInfo: () => callCommand<JsonObject>('engine_system_info'),
  /** The base address of the model library the engine's registry reads. */
  engineLibraryBase: () => callCommand<string>('engine_library_base'),
  engineCatalogWithFit: (vramOverrideMb?: number | null) =>
    callCommand<JsonValue>('engine_catalog_with_fit', { vramOverrideMb: vramOverrideMb ?? null }),
  engineRegistry: (vramOverrideMb?: number | null, forceRefresh = false) =>
    callCommand<JsonValue>('engine_registry', { vramOverrideMb: vramOverrideMb ?? null, forceRefresh }),
};
