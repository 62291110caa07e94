// The built-in engine's card: whether it is installed and running, install
// with progress, download and warm-up of the preferred model, stop, the
// downloaded models (use, test, delete) and where the loaded model runs.
// The only setting it changes is the preferred model, through the host; what
// the card does is in useEngine.

import { useState } from 'preact/hooks';
import type { BenchmarkResult, EngineProgress, InstalledModel, RuntimeInfo } from '../../../lib/api/engine';
import { t } from '../../../lib/i18n';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { Icon } from '../../../ui/Icon';
import { Spinner } from '../../../ui/Spinner';
import { Tooltip } from '../../../ui/Tooltip';
import { formatBytes, preferredOrDefault, progressPercent } from './engineLogic';
import { ModelBrowser } from './ModelBrowser';
import { useEngine, type EngineCard } from './useEngine';
import './engine.css';

export interface EnginePanelProps {
  /** The stored preferred model; absent means the default. */
  preferredModel?: string | null;
  onPreferredModelChange: (model: string) => void;
}

function ErrorLine({ error }: { error: string }) {
  return (
    <p class="eng-error" role="alert">
      ✕ {error}
    </p>
  );
}

export function EnginePanel({ preferredModel, onPreferredModelChange }: EnginePanelProps) {
  const model = preferredOrDefault(preferredModel);
  const engine = useEngine(model);
  const [browserOpen, setBrowserOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<InstalledModel | null>(null);
  const { status, runtime, downloaded, progress, error } = engine;

  if (status === null) {
    return (
      <section class="eng-card" aria-label={t('eng.title')} data-testid="engine-panel">
        <p class="eng-muted">{t('eng.loading')}</p>
        {error !== null && (
          <>
            <ErrorLine error={error} />
            <button type="button" class="button" onClick={engine.retry}>
              {t('eng.retry')}
            </button>
          </>
        )}
      </section>
    );
  }

  const running = status.state === 'running';
  const loadedModel = running ? (runtime?.model ?? status.model ?? null) : null;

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
        <EngineActions engine={engine} model={model} />
      </header>

      {running && runtime && (runtime.gpuMode === 'partial' || runtime.gpuMode === 'cpu') && (
        <p class="eng-warning" role="status">
          <Icon name="warning" size={14} /> {runtime.diagnostic}
        </p>
      )}

      {progress && <ProgressBar progress={progress} />}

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
        <DownloadedModels
          engine={engine}
          model={model}
          onUse={onPreferredModelChange}
          onDelete={setConfirmDelete}
        />
      )}

      {engine.benchmark && <BenchmarkPanel result={engine.benchmark} onClose={engine.closeBenchmark} />}

      {error !== null && <ErrorLine error={error} />}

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
          if (entry) void engine.remove(entry.name);
        }}
      />
    </section>
  );
}

/** The header's buttons for the engine's state: install, download, or warm-up and stop. */
function EngineActions({ engine, model }: { engine: EngineCard; model: string }) {
  const { status, busy } = engine;
  const running = status?.state === 'running';
  return (
    <div class="eng-card__actions">
      {status?.state === 'notInstalled' && (
        <button type="button" class="button button--primary" disabled={busy === 'install'} onClick={() => void engine.install()}>
          {busy === 'install' ? <Spinner /> : <Icon name="download" size={14} />}
          {busy === 'install' ? t('eng.downloading') : t('eng.install')}
        </button>
      )}
      {status?.state === 'installed' && (
        <button
          type="button"
          class="button button--primary"
          disabled={busy === 'pull' || busy === 'warmup'}
          onClick={() => void engine.download()}
        >
          {busy === 'pull' ? <Spinner /> : <Icon name="download" size={14} />}
          {busy === 'pull' ? t('eng.downloading') : t('eng.download', { model })}
        </button>
      )}
      {running && (
        <>
          <button type="button" class="button" disabled={busy === 'warmup'} onClick={() => void engine.warmup()}>
            {busy === 'warmup' ? <Spinner /> : <Icon name="flame" size={14} />}
            {busy === 'warmup' ? t('eng.warming') : t('eng.warmup')}
          </button>
          <button type="button" class="button" onClick={() => void engine.stop()}>
            <Icon name="stop" size={14} />
            {t('eng.stop')}
          </button>
        </>
      )}
    </div>
  );
}

/** The download bar; nothing while there is no total to measure against. */
function ProgressBar({ progress }: { progress: EngineProgress }) {
  const percent = progressPercent(progress);
  if (percent === null) return null;
  return (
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
  );
}

function DownloadedModels(props: {
  engine: EngineCard;
  model: string;
  onUse: (name: string) => void;
  onDelete: (entry: InstalledModel) => void;
}) {
  const { downloaded, runtime, testing, deleting } = props.engine;
  const total = downloaded.reduce((sum, entry) => sum + (entry.sizeBytes || 0), 0);
  return (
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
          const preferred = entry.name === props.model;
          return (
            <li key={entry.name} class="eng-model" data-loaded={loaded ? 'true' : undefined}>
              <Tooltip content={preferred ? t('eng.preferred') : t('eng.useThis')}>
                <button type="button" class="eng-model__use" onClick={() => props.onUse(entry.name)}>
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
                  onClick={() => void props.engine.test(entry.name)}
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
                  onClick={() => props.onDelete(entry)}
                >
                  {deleting === entry.name ? <Spinner /> : <Icon name="trash" size={14} />}
                </button>
              </Tooltip>
            </li>
          );
        })}
      </ul>
    </div>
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
