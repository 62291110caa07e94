// Settings › About: the version, the recordings folder and the updates panel
// with the capture lock's retry.

import { SystemApi } from '../../../lib/api/system';
import { t } from '../../../lib/i18n';
import { updatesController } from '../../../lib/updates/controller';
import { FALLBACK_VERSION } from '../../version';
import { UpdatesPanel, type UpdatesPanelProps } from './UpdatesPanel';

export function AboutSection({ version, ...props }: Omit<UpdatesPanelProps, 'controller'> & { version: string | null }) {
  return (
    <div class="settings-section" data-testid="settings-about">
      <header class="settings-section__header">
        <h3>{t('set.ab.title')}</h3>
        <p>{t('set.ab.desc')}</p>
      </header>
      <div class="settings-row">
        <span class="settings-row__label">{t('set.ab.version')}</span>
        <span class="settings-row__value" data-testid="about-version">
          {`v${version ?? FALLBACK_VERSION}`}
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
