// The speech models for transcription on this computer: which are installed,
// which is recommended, download with progress and removal. The settings'
// transcription section and the first-run setup show it in the same form.

import { useEffect, useState } from 'preact/hooks';
import { LocalSttApi, type LocalSttProgress, type LocalSttStatus } from '../lib/api/localStt';
import { downloadPercent, formatModelSize } from '../lib/captions/format';
import { errorText } from '../lib/errors';
import { t, type TranslationKey } from '../lib/i18n';

export type LocalSttBackend = Pick<typeof LocalSttApi, 'status' | 'download' | 'remove' | 'onProgress'>;

function modelName(key: string): string {
  const textKey = `local.model.${key}`;
  return key === 'base' || key === 'large-v3-turbo-q5_0' ? t(textKey as TranslationKey) : key;
}

export function LocalModelManager({
  api = LocalSttApi,
  onStatus,
}: {
  api?: LocalSttBackend;
  /** Every status that arrives, for screens that follow readiness. */
  onStatus?: (status: LocalSttStatus) => void;
}) {
  const [status, setStatus] = useState<LocalSttStatus | null>(null);
  const [progress, setProgress] = useState<LocalSttProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [alive] = useState(() => ({ current: true }));

  const refresh = async () => {
    try {
      const next = await api.status();
      if (!alive.current) return;
      setStatus(next);
      onStatus?.(next);
    } catch (failure) {
      // The last status stays on screen.
      console.warn('[settings] local_stt_status failed:', failure);
    }
  };

  useEffect(() => {
    alive.current = true;
    void refresh();
    let off: (() => void) | null = null;
    api
      .onProgress((payload) => {
        if (alive.current) setProgress(payload);
      })
      .then(
        (unsubscribe) => {
          if (alive.current) off = unsubscribe;
          else unsubscribe();
        },
        (failure: unknown) => console.warn('[settings] could not follow the model download:', failure),
      );
    return () => {
      alive.current = false;
      off?.();
    };
  }, []);

  const download = async (key: string) => {
    setError(null);
    setProgress({ model: key, downloaded: 0, total: 0 });
    setStatus((shown) =>
      shown && { ...shown, models: shown.models.map((m) => (m.key === key ? { ...m, downloading: true } : m)) },
    );
    try {
      await api.download(key);
    } catch (failure) {
      if (alive.current) setError(t('local.error.downloadFailed', { error: errorText(failure) }));
    }
    if (!alive.current) return;
    setProgress(null);
    await refresh();
  };

  const remove = async (key: string) => {
    setError(null);
    try {
      await api.remove(key);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
    if (alive.current) await refresh();
  };

  const recommended = status?.models.find((model) => model.recommended);
  return (
    <div class="local-models" data-testid="local-models">
      <h4>{t('local.title')}</h4>
      <p class="settings-row__hint">{t('local.desc')}</p>
      {recommended && <p>{t('local.recommendedFor', { model: modelName(recommended.key) })}</p>}
      {status && status.activeModel === null && <p data-testid="local-no-model">{t('local.noModelHint')}</p>}
      {status?.models.map((model) => {
        const percent = downloadPercent(progress, model.key);
        return (
          <div key={model.key} class="local-models__row" data-model={model.key}>
            <div class="local-models__head">
              <strong>{modelName(model.key)}</strong>
              {model.recommended && <span class="settings-badge">{t('local.badge.recommended')}</span>}
              {model.installed && <span class="settings-badge">{t('local.badge.installed')}</span>}
              <span class="settings-row__hint">{t('local.size', { size: formatModelSize(model.sizeBytes) })}</span>
              {model.installed ? (
                <button type="button" class="settings-button" onClick={() => void remove(model.key)}>
                  {t('local.remove')}
                </button>
              ) : (
                <button
                  type="button"
                  class="settings-button"
                  disabled={model.downloading}
                  onClick={() => void download(model.key)}
                >
                  {model.downloading ? t('local.downloading', { percent }) : t('local.download')}
                </button>
              )}
            </div>
            {model.downloading && <progress class="local-models__bar" max={100} value={percent} />}
          </div>
        );
      })}
      {error && (
        <p class="settings-error" role="alert">
          {error}
        </p>
      )}
      <p class="settings-row__hint">{t('local.liveNote')}</p>
    </div>
  );
}
