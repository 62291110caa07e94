// The built-in engine's card: whether it is installed and running, install
// with progress, download and warm-up of the preferred model, stop, the
// downloaded models (use, test, delete) and where the loaded model runs.
// The only setting it changes is the preferred model, through the host.

import { useEffect, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import { EngineApi } from '../../../lib/api/engine';
import { subscribeEvent, type Unsubscribe } from '../../../lib/bridge';
import { t } from '../../../lib/i18n';
import { engineStore } from '../../../lib/stores/engine';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { Icon } from '../../../ui/Icon';
import { Spinner } from '../../../ui/Spinner';
import { Tooltip } from '../../../ui/Tooltip';
import { useMounted } from '../../../ui/useMounted';
import { errorDetailText as errorText } from '../../../lib/errors';
import {
  failedBenchmark,
  formatBytes,
  preferredOrDefault,
  progressPercent,
  runningBenchmark,
  type BenchmarkResult,
  type EngineProgress,
  type EngineStatus,
  type InstalledModel,
  type RuntimeInfo,
} from './engineLogic';
import { ModelBrowser } from './ModelBrowser';
import './engine.css';

export interface EnginePanelProps {
  /** The stored preferred model; absent means the default. */
  preferredModel?: string | null;
  onPreferredModelChange: (model: string) => void;
}

type LongAction = 'install' | 'pull' | 'warmup';

const PROGRESS_EVENTS = ['engine:progress', 'engine:model-progress'] as const;

export function EnginePanel({ preferredModel, onPreferredModelChange }: EnginePanelProps) {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [runtime, setRuntime] = useState<RuntimeInfo | null>(null);
  const [downloaded, setDownloaded] = useState<readonly InstalledModel[]>([]);
  const [busy, setBusy] = useState<LongAction | null>(null);
  const [progress, setProgress] = useState<EngineProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [browserOpen, setBrowserOpen] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [benchmark, setBenchmark] = useState<BenchmarkResult | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<InstalledModel | null>(null);
  const mounted = useMounted();

  const model = preferredOrDefault(preferredModel);

  const refresh = async () => {
    let next: EngineStatus;
    try {
      next = (await EngineApi.engineStatus()) as unknown as EngineStatus;
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
      return;
    }
    if (!mounted.current) return;
    setStatus(next);
    engineStore.status.value = next as unknown as JsonObject;
    if (next.state !== 'running') {
      setRuntime(null);
      setDownloaded([]);
      return;
    }
    await Promise.all([
      EngineApi.engineRuntimeInfo().then(
        (info) => mounted.current && setRuntime((info as unknown as RuntimeInfo) ?? null),
        () => mounted.current && setRuntime(null),
      ),
      EngineApi.engineInstalledModels().then(
        (list) => mounted.current && setDownloaded(Array.isArray(list) ? (list as unknown as InstalledModel[]) : []),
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
      if (mounted.current) setError(errorText(failure));
    }
  };

  const install = async () => {
    setBusy('install');
    setError(null);
    setProgress(null);
    await attempt(async () => {
      await EngineApi.engineInstall();
      await refresh();
    });
    if (!mounted.current) return;
    setBusy(null);
    setProgress(null);
  };

  const download = async () => {
    setBusy('pull');
    setError(null);
    setProgress(null);
    await attempt(async () => {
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
    });
    if (!mounted.current) return;
    setBusy(null);
    setProgress(null);
  };

  const warmup = async () => {
    setBusy('warmup');
    setError(null);
    await attempt(async () => {
      await EngineApi.engineWarmup(model);
      await refresh();
    });
    if (mounted.current) setBusy(null);
  };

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
      const result = (await EngineApi.engineBenchmark(name)) as unknown as BenchmarkResult;
      if (mounted.current) setBenchmark(result);
    } catch (failure) {
      if (mounted.current) {
        setError(errorText(failure));
        setBenchmark(failedBenchmark(name, errorText(failure)));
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

  if (status === null) {
    return (
      <section class="eng-card" aria-label={t('eng.title')} data-testid="engine-panel">
        <p class="eng-muted">{t('eng.loading')}</p>
        {error !== null && (
          <>
            <p class="eng-error" role="alert">
              ✕ {error}
            </p>
            <button
              type="button"
              class="button"
              onClick={() => {
                setError(null);
                void refresh();
              }}
            >
              {t('eng.retry')}
            </button>
          </>
        )}
      </section>
    );
  }

  const running = status.state === 'running';
  const loadedModel = running ? (runtime?.model ?? status.model ?? null) : null;
  const percent = progressPercent(progress);
  const total = downloaded.reduce((sum, entry) => sum + (entry.sizeBytes || 0), 0);

  return (
    <section class="eng-card" aria-label={t('eng.title')} data-testid="engine-panel" data-state={status.state}>
      <header class="eng-card__head">
        <div>
          <h3 class="eng-card__title">{t('eng.title')}</h3>
          <p class="eng-muted" data-testid="engine-subline">
            {status.state === 'notInstalled' && t('eng.notInstalled')}
            {status.state === 'installed' && t('eng.installedNone')}
            {running && (
              <>
                <span class="eng-running">{t('eng.running')}</span> {t('eng.port', { port: status.port ?? '' })}
                {loadedModel && ` · ${loadedModel}`}
                {runtime && runtime.gpuMode !== 'idle' && <PlacementPill runtime={runtime} />}
              </>
            )}
          </p>
        </div>
        <div class="eng-card__actions">
          {status.state === 'notInstalled' && (
            <button type="button" class="button button--primary" disabled={busy === 'install'} onClick={() => void install()}>
              {busy === 'install' ? <Spinner /> : <Icon name="download" size={14} />}
              {busy === 'install' ? t('eng.downloading') : t('eng.install')}
            </button>
          )}
          {status.state === 'installed' && (
            <button
              type="button"
              class="button button--primary"
              disabled={busy === 'pull' || busy === 'warmup'}
              onClick={() => void download()}
            >
              {busy === 'pull' ? <Spinner /> : <Icon name="download" size={14} />}
              {busy === 'pull' ? t('eng.downloading') : t('eng.download', { model })}
            </button>
          )}
          {running && (
            <>
              <button type="button" class="button" disabled={busy === 'warmup'} onClick={() => void warmup()}>
                {busy === 'warmup' ? <Spinner /> : <Icon name="flame" size={14} />}
                {busy === 'warmup' ? t('eng.warming') : t('eng.warmup')}
              </button>
              <button type="button" class="button" onClick={() => void stop()}>
                <Icon name="stop" size={14} />
                {t('eng.stop')}
              </button>
            </>
          )}
        </div>
      </header>

      {running && runtime && (runtime.gpuMode === 'partial' || runtime.gpuMode === 'cpu') && (
        <p class="eng-warning" role="status">
          <Icon name="warning" size={14} /> {runtime.diagnostic}
        </p>
      )}

      {percent !== null && progress && (
        <div class="eng-progress" data-testid="engine-progress">
          <div class="eng-progress__track">
            <div class="eng-progress__fill" style={{ width: `${percent}%` }} />
          </div>
          <div class="eng-progress__text">
            <span>{progress.label}</span>
            <span>
              {formatBytes(progress.downloaded)} / {formatBytes(progress.total ?? 0)} · {percent}%
            </span>
          </div>
        </div>
      )}

      {status.state !== 'notInstalled' && (
        <div class="eng-preferred">
          <span class="eng-muted">{t('eng.preferred')}</span>
          <button type="button" class="button eng-chooser" onClick={() => setBrowserOpen(true)}>
            <Icon name="layers" size={14} />
            <span class="eng-mono">{model}</span>
            <span class="eng-muted">{t('eng.choose')}</span>
          </button>
          {running && loadedModel && <span class="eng-pill eng-pill--green">{t('eng.activeModel', { model: loadedModel })}</span>}
        </div>
      )}

      {downloaded.length > 0 && (
        <div class="eng-models">
          <div class="eng-models__head">
            <span>
              <Icon name="hardDrive" size={14} /> {t('eng.downloaded', { count: downloaded.length })}
            </span>
            <span class="eng-muted">{formatBytes(total)}</span>
          </div>
          <ul class="eng-models__list">
            {downloaded.map((entry) => {
              const loaded = entry.name === runtime?.model;
              const preferred = entry.name === model;
              return (
                <li key={entry.name} class="eng-model" data-loaded={loaded ? 'true' : undefined}>
                  <Tooltip content={preferred ? t('eng.preferred') : t('eng.useThis')}>
                    <button type="button" class="eng-model__use" onClick={() => onPreferredModelChange(entry.name)}>
                      <span class="eng-mono">{entry.name}</span>
                      <span class="eng-muted">{formatBytes(entry.sizeBytes)}</span>
                      {loaded ? (
                        <span class="eng-pill eng-pill--green">{t('eng.loaded')}</span>
                      ) : (
                        preferred && <span class="eng-pill">{t('eng.preferredBadge')}</span>
                      )}
                    </button>
                  </Tooltip>
                  <Tooltip content={t('eng.testTitle')}>
                    <button
                      type="button"
                      class="button"
                      aria-label={t('eng.testAria', { name: entry.name })}
                      disabled={testing === entry.name}
                      onClick={() => void test(entry.name)}
                    >
                      {testing === entry.name ? <Spinner /> : <Icon name="circlePlay" size={14} />}
                    </button>
                  </Tooltip>
                  <Tooltip content={t('eng.deleteTitle')}>
                    <button
                      type="button"
                      class="button"
                      aria-label={t('eng.deleteAria', { name: entry.name })}
                      disabled={deleting === entry.name}
                      onClick={() => setConfirmDelete(entry)}
                    >
                      {deleting === entry.name ? <Spinner /> : <Icon name="trash" size={14} />}
                    </button>
                  </Tooltip>
                </li>
              );
            })}
          </ul>
        </div>
      )}

      {benchmark && <BenchmarkPanel result={benchmark} onClose={() => setBenchmark(null)} />}

      {error !== null && (
        <p class="eng-error" role="alert">
          ✕ {error}
        </p>
      )}

      {browserOpen && (
        <ModelBrowser
          preferredModel={model}
          onPick={(picked) => {
            onPreferredModelChange(picked);
            setBrowserOpen(false);
          }}
          onClose={() => setBrowserOpen(false)}
        />
      )}
      <ConfirmDialog
        open={confirmDelete !== null}
        title={t('eng.deleteTitle')}
        message={
          confirmDelete ? t('eng.confirmDelete', { name: confirmDelete.name, size: formatBytes(confirmDelete.sizeBytes) }) : ''
        }
        confirmLabel={t('eng.deleteTitle')}
        onCancel={() => setConfirmDelete(null)}
        onConfirm={() => {
          const entry = confirmDelete;
          setConfirmDelete(null);
          if (entry) void remove(entry.name);
        }}
      />
    </section>
  );
}

function PlacementPill({ runtime }: { runtime: RuntimeInfo }) {
  const percent = runtime.gpuPercent;
  const [label, tone, icon] =
    runtime.gpuMode === 'gpu'
      ? [t('eng.gpu', { percent }), 'accent', 'zap' as const]
      : runtime.gpuMode === 'partial'
        ? [t('eng.gpuPartial', { percent }), 'amber', 'zap' as const]
        : [t('eng.cpu'), 'grey', 'cpu' as const];
  return (
    <>
      {' '}
      <span class={`eng-pill eng-pill--${tone}`} title={runtime.diagnostic} data-testid="engine-placement">
        <Icon name={icon} size={12} />
        {label}
      </span>
    </>
  );
}

function BenchmarkPanel({ result, onClose }: { result: BenchmarkResult; onClose: () => void }) {
  return (
    <div class="eng-bench" data-testid="engine-benchmark">
      <div class="eng-bench__head">
        <span class="eng-mono">{result.model}</span>
        <button type="button" class="eng-link" onClick={onClose}>
          {t('eng.closeBench')}
        </button>
      </div>
      <div class="eng-bench__figures">
        <span>
          {t('eng.firstToken')} {result.firstTokenMs} ms
        </span>
        <span>
          {t('eng.total')} {(result.totalMs / 1000).toFixed(1)} s
        </span>
        <span>{result.tokensPerSec.toFixed(1)} tok/s</span>
        <span>{t('eng.chunks', { count: result.tokenCount })}</span>
      </div>
      <pre class="eng-bench__output">{result.output === '' ? t('eng.noResponse') : result.output}</pre>
    </div>
  );
}
