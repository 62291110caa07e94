// The local model engine: its runtime, lifecycle, models and catalogue.

import { callCommand, type JsonValue } from '../bridge';
import { unit } from './common';

export type EngineState = 'notInstalled' | 'installed' | 'running';

/** The answer of "engine_status". */
export interface EngineStatus {
  state: EngineState | string;
  port?: number;
  model?: string | null;
  models?: unknown[];
}

export type GpuMode = 'gpu' | 'partial' | 'cpu' | 'idle';

/** Where the loaded model runs ("engine_runtime_info"). */
export interface RuntimeInfo {
  port?: number;
  model: string | null;
  gpuMode: GpuMode | string;
  gpuPercent: number;
  diagnostic: string;
}

/** One downloaded model ("engine_installed_models"). */
export interface InstalledModel {
  name: string;
  sizeBytes: number;
  modifiedAt?: string | null;
}

/** The figures of one test answer ("engine_benchmark"). */
export interface BenchmarkResult {
  model: string;
  firstTokenMs: number;
  totalMs: number;
  tokenCount: number;
  tokensPerSec: number;
  output: string;
}

/** Payload of "engine:progress" and "engine:model-progress". */
export interface EngineProgress {
  kind: string;
  label: string;
  downloaded: number;
  total: number | null;
}

/** The machine's memory as the model browser weighs it ("engine_system_info"). */
export interface SystemInfo {
  gpuName: string | null;
  vramMb: number;
  vramAvailableMb: number;
  totalRamMb: number;
  availableRamMb: number;
}

export type FitVerdict = 'gpu' | 'gpuTight' | 'cpu' | 'cpuTight' | 'tooBig';

export interface RankedRegistryTag {
  size: string;
  minRamMb: number;
  minVramMb: number;
  fit: { verdict: FitVerdict | string; note: string };
}

/** One model family of the library, ranked for this machine ("engine_registry"). */
export interface RankedRegistryEntry {
  name: string;
  summary: string;
  capabilities: string[];
  pullCountDisplay: string;
  tagsWithFit: RankedRegistryTag[];
  bestTag: string | null;
  recommendationLabel: string;
  recommendationReason: string;
}

export const EngineApi = {
  engineStatus: () => callCommand<EngineStatus>('engine_status'),
  /** Resolves with the engine's port. */
  engineStart: () => callCommand<number>('engine_start'),
  engineStop: () => unit(callCommand('engine_stop')),
  engineInstalledModels: () => callCommand<InstalledModel[]>('engine_installed_models'),
  engineInstall: () => unit(callCommand('engine_install')),
  enginePullModel: (model: string) => unit(callCommand('engine_pull_model', { model })),
  engineDeleteModel: (model: string) => unit(callCommand('engine_delete_model', { model })),
  engineWarmup: (model: string) => unit(callCommand('engine_warmup', { model })),
  engineSetModel: (model: string) => unit(callCommand('engine_set_model', { model })),
  engineBenchmark: (model: string) => callCommand<BenchmarkResult>('engine_benchmark', { model }),
  engineRuntimeInfo: () => callCommand<RuntimeInfo>('engine_runtime_info'),
  engineSystemInfo: () => callCommand<SystemInfo>('engine_system_info'),
  /** The base address of the model library the engine's registry reads. */
  engineLibraryBase: () => callCommand<string>('engine_library_base'),
  engineCatalogWithFit: (vramOverrideMb?: number | null) =>
    callCommand<JsonValue>('engine_catalog_with_fit', { vramOverrideMb: vramOverrideMb ?? null }),
  engineRegistry: (vramOverrideMb?: number | null, forceRefresh = false) =>
    callCommand<RankedRegistryEntry[]>('engine_registry', { vramOverrideMb: vramOverrideMb ?? null, forceRefresh }),
};
