// The updates panel: status, check, install with its progress, and the
// capture lock's alert with its retry when a release was left pending.

import { locale, localeTag, t } from '../../../lib/i18n';
import type { UpdatesController } from '../../../lib/updates/controller';

export interface UpdatesPanelProps {
  controller: UpdatesController;
  /** The busy mark is held or a recording runs. */
  captureBusy: boolean;
  releasePending: boolean;
  abortPending: boolean;
  onRetryCaptureRelease: () => void;
}

const MIB = 1024 * 1024;

/** Whole KB below 1 MiB, MB with one decimal from there (1,024-based). */
export function formatSize(bytes: number): string {
  return bytes < MIB ? `${Math.round(bytes / 1024)} KB` : `${(bytes / MIB).toFixed(1)} MB`;
}

/** A medium date in the page's language; the raw text when it does not parse. */
export function formatPublished(value: string): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(localeTag(locale.value), { dateStyle: 'medium' }).format(date);
}

const PHASE_LABELS = {
  downloading: 'upd.downloading',
  verifying: 'upd.verifying',
  installing: 'upd.installing',
} as const;

export function UpdatesPanel(props: UpdatesPanelProps) {
  const { controller } = props;
  const state = controller.state.value;
  const installing = controller.isInstalling();
  const checking = state.phase === 'checking';
  const release = state.release;
  const installable =
    state.status?.canInstall === true && state.phase === 'available' && release?.available === true;
  const progress = state.progress;

  return (
    <div class="updates-panel" data-testid="updates-panel">
      <header class="updates-panel__header">
        <h4>{t('upd.title')}</h4>
        <p>{t('upd.subtitle')}</p>
        {state.status && <span class="updates-panel__version">v{state.status.currentVersion}</span>}
      </header>

      {state.phase === 'loading' && <p>{t('upd.loading')}</p>}

      {props.releasePending && (
        <div class="updates-panel__alert" role="alert" data-testid="lock-alert">
          <p>{t(props.abortPending ? 'upd.release.abortFailed' : 'upd.release.lockActive')}</p>
          <button
            type="button"
            class="settings-button"
            disabled={installing}
            onClick={props.onRetryCaptureRelease}
          >
            {t(props.abortPending ? 'upd.release.retryDiscard' : 'upd.release.retryRelease')}
          </button>
        </div>
      )}

      <button
        type="button"
        class="settings-button"
        disabled={checking || installing}
        onClick={() => void controller.checkForUpdates()}
      >
        {t(checking ? 'upd.checking' : 'upd.check')}
      </button>

      {state.phase === 'idle' && <p>{t('upd.selectCheck')}</p>}
      {checking && <p>{t('upd.queryingPrivate')}</p>}
      {state.phase === 'current' && <p>{t('upd.current')}</p>}
      {state.phase === 'available' && (
        <div class="updates-panel__release">
          <p>{t('upd.newVersion', { version: release?.version ?? '' })}</p>
          {release?.publishedAt && <p>{t('upd.published', { date: formatPublished(release.publishedAt) })}</p>}
          {release?.notes && (
            <pre class="updates-panel__notes" aria-label={t('upd.notesAria')}>
              {release.notes}
            </pre>
          )}
          {props.captureBusy && <p>{t('upd.finishCapture')}</p>}
          <button
            type="button"
            class="settings-button settings-button--primary"
            disabled={!installable || props.captureBusy || installing}
            onClick={() => void controller.install()}
          >
            {t(installing ? 'upd.installingShort' : 'upd.install')}
          </button>
        </div>
      )}

      {(state.phase === 'downloading' || state.phase === 'verifying' || state.phase === 'installing') && (
        <div class="updates-panel__progress">
          <p>{t(PHASE_LABELS[state.phase])}</p>
          {progress?.total !== undefined && progress.total > 0 ? (
            <>
              <progress value={progress.downloaded} max={progress.total} />
              <p>{t('upd.progress', { done: formatSize(progress.downloaded), total: formatSize(progress.total) })}</p>
            </>
          ) : state.phase === 'downloading' ? (
            <progress />
          ) : null}
        </div>
      )}

      {state.error && (
        <p class="updates-panel__error" role="alert">
          {state.error}
        </p>
      )}
    </div>
  );
}
