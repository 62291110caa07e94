// Settings › Transcription: the service (Sonvale Cloud with its credits, an
// own Deepgram key, or this computer with its speech models), the language
// and the Deepgram model.

import type { ComponentChildren } from 'preact';
import type { TranscriptionProvider } from '../../../lib/api';
import { cloudErrorMessage } from '../../../lib/api/cloud';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { formatCreditDuration, formatCredits } from '../../../lib/credits/format';
import { t } from '../../../lib/i18n';
import { TRANSCRIPTION_LANGUAGES, type EffectiveTranscription } from '../../../lib/settings';
import { LocalModelManager } from '../../../ui/LocalModelManager';
import { CommitField, Row, SectionHeader } from '../../../ui/settingsControls';
import { DeviceTokenField } from './DeviceTokenField';
import type { SettingsEditor } from './PreferenceSections';

export interface TranscriptionSectionProps {
  settings: SettingsEditor;
  transcription: EffectiveTranscription;
  credits?: CreditsView | undefined;
  onProviderChange?: ((provider: TranscriptionProvider) => void) | undefined;
  onOpenAccount?: (() => void) | undefined;
  /** The credit-purchase control of the credits screens. */
  purchase?: ComponentChildren;
}

/** The balance line of the credit block. */
export function balanceText(view: CreditsView): string {
  if (view.credits) {
    return view.level === 'exhausted'
      ? t('cloud.noCredits')
      : t('cloud.credits', { amount: formatCredits(view.credits.balance_credits) });
  }
  return t(view.error ? 'cloud.balanceUnavailable' : 'cloud.balanceLoading');
}

function CreditBlock({ view, onOpenAccount, purchase }: { view: CreditsView; onOpenAccount?: (() => void) | undefined; purchase?: ComponentChildren }) {
  return (
    <div class="credit-block" data-testid="credit-block">
      <p class="credit-block__balance" data-level={view.level}>
        {balanceText(view)}
      </p>
      {view.credits && view.level !== 'exhausted' && (
        <p class="settings-row__hint">
          {t('cloud.estimate', {
            live: formatCreditDuration(view.credits.estimate.live_seconds),
            file: formatCreditDuration(view.credits.estimate.file_seconds),
          })}
        </p>
      )}
      {view.paused && <p class="settings-row__hint">{t('cloud.paused')}</p>}
      {view.level === 'exhausted' && !view.paused && <p class="settings-row__hint">{t('cloud.addCredits')}</p>}
      {view.error && !view.credits && <p class="settings-row__hint">{cloudErrorMessage(view.error)}</p>}
      <DeviceTokenField />
      {purchase}
      {onOpenAccount && (
        <button type="button" class="settings-button" onClick={onOpenAccount}>
          {t('cloud.openAccount')}
        </button>
      )}
    </div>
  );
}

export function TranscriptionSection(props: TranscriptionSectionProps) {
  const { transcription: current, settings } = props;
  const provider = current.provider;
  const chooser = props.credits !== undefined && props.onProviderChange !== undefined;
  const write = (changes: Record<string, string>) => settings.updateSection('transcription', changes);
  const options: Array<[TranscriptionProvider, string]> = [
    ['cloud', t('cloud.provider.cloud')],
    ['own', t('cloud.provider.own')],
    ['local', t('local.provider')],
  ];
  return (
    <div class="settings-section" data-testid="settings-transcription">
      <SectionHeader title={t('set.tr.title')} description={t('set.tr.desc')} />
      {chooser && (
        <div class="settings-radio" role="radiogroup" aria-label={t('cloud.provider.label')}>
          {options.map(([value, label]) => (
            <label key={value} class="settings-radio__option">
              <input
                type="radio"
                name="transcription-provider"
                value={value}
                checked={provider === value}
                onChange={() => props.onProviderChange?.(value)}
              />
              {label}
            </label>
          ))}
          {provider === 'local' && <LocalModelManager />}
          {provider === 'cloud' && props.credits && (
            <CreditBlock view={props.credits} onOpenAccount={props.onOpenAccount} purchase={props.purchase} />
          )}
        </div>
      )}
      {(!chooser || provider === 'own') && (
        <Row label={t('set.tr.keyLabel')} hint={t('set.tr.keyHint')} htmlFor="settings-deepgram-key">
          <CommitField
            secret
            id="settings-deepgram-key"
            value={current.apiKey ?? ''}
            placeholder="dg_…"
            onCommit={(value) => write({ apiKey: value })}
          />
        </Row>
      )}
      <Row label={t('set.tr.language')} hint={t('set.tr.languageHint')} htmlFor="settings-transcription-language">
        <select
          id="settings-transcription-language"
          class="settings-select"
          value={current.language}
          onChange={(event) => write({ language: event.currentTarget.value })}
        >
          {TRANSCRIPTION_LANGUAGES.map(([value, label]) => (
            <option key={value} value={value}>
              {label ?? t('set.tr.multi')}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t('set.tr.model')} hint={t('set.tr.modelHint')} htmlFor="settings-transcription-model">
        <select
          id="settings-transcription-model"
          class="settings-select"
          value={current.selectedModel}
          onChange={(event) => write({ selectedModel: event.currentTarget.value })}
        >
          <option value="nova-3">Nova-3</option>
          <option value="nova-2">Nova-2</option>
        </select>
      </Row>
    </div>
  );
}
