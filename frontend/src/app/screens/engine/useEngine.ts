// What the engine's card does: it follows the engine's status and progress
// events and runs its long actions (install, download with warm-up, warm-up,
// stop, test, delete), each failure going to one error line.

import { useEffect, useState } from 'preact/hooks';
import {
  EngineApi,
  type BenchmarkResult,
  type EngineProgress,
  type EngineStatus,
  type InstalledModel,
  type RuntimeInfo,
} from '../../../lib/api/engine';
import { subscribeEvent, type Unsubscribe } from '../../../lib/bridge';
import { errorDetailText } from '../../../lib/errors';
import { engineStore } from '../../../lib/stores/engine';
import { useMounted } from '../../../ui/useMounted';
import { failedBenchmark, runningBenchmark } from './engineLogic';

export type LongAction = 'install' | 'pull' | 'warmup';

const PROGRESS_EVENTS = ['engine:progress', 'engine:model-progress'] as const;

export interface EngineCard {
  /** Null until the first status has arrived. */
  status: EngineStatus | null;
  runtime: RuntimeInfo | null;
  downloaded: readonly InstalledModel[];
  busy: LongAction | null;
  progress: EngineProgress | null;
  error: string | null;
  /** The model being tested or deleted, if any. */
  testing: string | null;
  deleting: string | null;
  benchmark: BenchmarkResult | null;
  retry: () => void;
  install: () => Promise<void>;
  /** Starts the engine, pulls `model`, makes it current and warms it up. */
  download: () => Promise<void>;
  warmup: () => Promise<void>;
  stop: () => Promise<void>;
  test: (name: string) => Promise<void>;
  remove: (name: string) => Promise<void>;
  closeBenchmark: () => void;
}

/** The engine card's state and actions for the preferred `model`. */
export function useEngine(model: string): EngineCard {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [runtime, setRuntime] = useState<RuntimeInfo | null>(null);
  const [downloaded, setDownloaded] = useState<readonly InstalledModel[]>([]);
  const [busy, setBusy] = useState<LongAction | null>(null);
  const [progress, setProgress] = useState<EngineProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [benchmark, setBenchmark] = useState<BenchmarkResult | null>(null);
  const mounted = useMounted();

  const refresh = async () => {
    let next: EngineStatus;
    try {
      next = await EngineApi.engineStatus();
    } catch (failure) {
      if (mounted.current) setError(errorDetailText(failure));
      return;
    }
    if (!mounted.current) return;
    setStatus(next);
    engineStore.status.value = next;
    if (next.state !== 'running') {
      setRuntime(null);
      setDownloaded([]);
      return;
    }
    await Promise.all([
      EngineApi.engineRuntimeInfo().then(
        (info) => mounted.current && setRuntime(info ?? null),
        () => mounted.current && setRuntime(null),
      ),
      EngineApi.engineInstalledModels().then(
        (list) => mounted.current && setDownloaded(Array.isArray(list) ? list : []),
        () => mounted.current && setDownloaded([]),
      ),
    ]);
  };

  useEffect(() => {
    void refresh();
    const stops: Unsubscribe[] = [];
    let active = true;
    for (const event of PROGRESS_EVENTS) {
      void subscribeEvent<EngineProgress>(event, (payload) => {
        if (active) setProgress(payload);
      }).then((stop) => (active ? stops.push(stop) : stop()));
    }
    return () => {
      active = false;
      for (const stop of stops) stop();
    };
  }, []);

  /** Runs an action; its failure goes to the error line. */
  const attempt = async (action: () => Promise<void>) => {
    try {
      await action();
    } catch (failure) {
      if (mounted.current) setError(errorDetailText(failure));
    }
  };

  /**
   * Runs a long action shown as `kind`; its failure goes to the error line.
   * A download or an install starts and ends with the progress line cleared.
   */
  const longAction = async (kind: LongAction, action: () => Promise<void>, clearsProgress: boolean) => {
    setBusy(kind);
    setError(null);
    if (clearsProgress) setProgress(null);
    await attempt(action);
    if (!mounted.current) return;
    setBusy(null);
    if (clearsProgress) setProgress(null);
  };

  const install = () =>
    longAction(
      'install',
      async () => {
        await EngineApi.engineInstall();
        await refresh();
      },
      true,
    );

  const download = () =>
    longAction(
      'pull',
      async () => {
        await EngineApi.engineStart();
        await EngineApi.enginePullModel(model);
        await EngineApi.engineSetModel(model);
        if (mounted.current) setBusy('warmup');
        try {
          await EngineApi.engineWarmup(model);
        } catch (failure) {
          console.warn('warmup failed (non-fatal):', failure);
        }
        await refresh();
      },
      true,
    );

  const warmup = () =>
    longAction(
      'warmup',
      async () => {
        await EngineApi.engineWarmup(model);
        await refresh();
      },
      false,
    );

  const stop = () =>
    attempt(async () => {
      await EngineApi.engineStop();
      await refresh();
    });

  const test = async (name: string) => {
    setTesting(name);
    setBenchmark(runningBenchmark(name));
    setError(null);
    try {
      const result = await EngineApi.engineBenchmark(name);
      if (mounted.current) setBenchmark(result);
    } catch (failure) {
      if (mounted.current) {
        setError(errorDetailText(failure));
        setBenchmark(failedBenchmark(name, errorDetailText(failure)));
      }
    }
    if (mounted.current) setTesting(null);
  };

  const remove = async (name: string) => {
    setDeleting(name);
    setError(null);
    await attempt(async () => {
      await EngineApi.engineDeleteModel(name);
      await refresh();
    });
    if (mounted.current) setDeleting(null);
  };

  const retry = () => {
    setError(null);
    void refresh();
  };

  return {
    status,
    runtime,
    downloaded,
    busy,
    progress,
    error,
    testing,
    deleting,
    benchmark,
    retry,
    install,
    download,
    warmup,
    stop,
    test,
    remove,
    closeBenchmark: () => setBenchmark(null),
  };
}
