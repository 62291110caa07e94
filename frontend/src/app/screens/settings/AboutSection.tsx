// Settings › About: the version, the recordings folder and the updates panel
// with the capture lock's retry.

import { useEffect, useState } from 'preact/hooks';
import { SystemApi } from '../../../lib/api/system';
import { t } from '../../../lib/i18n';
import { updatesController } from '../../../lib/updates/controller';
import { UpdatesPanel, type UpdatesPanelProps } from './UpdatesPanel';

export function AboutSection(props: Omit<UpdatesPanelProps, 'controller'>) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    SystemApi.getAppVersion().then(
      (value) => current && setVersion(value),
      (error: unknown) => console.warn('[settings] get_app_version failed:', error),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <div class="settings-section" data-testid="settings-about">
      <header class="settings-section__header">
        <h3>{t('set.ab.title')}</h3>
        <p>{t('set.ab.desc')}</p>
      </header>
      <div class="settings-row">
        <span class="settings-row__label">{t('set.ab.version')}</span>
        <span class="settings-row__value" data-testid="about-version">
          {version === null ? '' : `v${version}`}
        </span>
      </div>
      <div class="settings-row">
        <span class="settings-row__label">{t('set.ab.folder')}</span>
        <button
          type="button"
          class="settings-button"
          onClick={() =>
            SystemApi.openRecordingsFolder(null).catch((error: unknown) =>
              console.warn('open recordings folder failed', error),
            )
          }
        >
          {t('set.ab.open')}
        </button>
      </div>
      <UpdatesPanel controller={updatesController} {...props} />
    </div>
  );
}
