// The three credit surfaces of the main window: the banner over the
// workspace, the pill in the footer dock and the pack picker. They show only
// while live transcription goes through Sonvale Cloud.

import { useState } from 'preact/hooks';
import type { CreditPack } from '../../../lib/api/cloud';
import { cloudErrorMessage, normalizeCloudError } from '../../../lib/api/cloud';
import { pageLiveServices } from '../../../lib/captions/liveCaptions';
import {
  cloudCredits,
  cloudTranscription,
  creditPacks,
  creditPurchase,
  formatCreditDuration,
  formatCredits,
  formatPrice,
  type CloudCreditsState,
  type CreditPurchase,
} from '../../../lib/credits';
import { t } from '../../../lib/i18n';
import { showNotification } from '../../../lib/notifications';
import { openWithSystem } from '../../../lib/shell';
import { settingsStore } from '../../../lib/settings';
import { Icon } from '../../../ui/Icon';
import { openSettingsWindow } from '../../../lib/stores/settingsWindow';
import './live.css';

export interface CreditSurfaceProps {
  credits?: CloudCreditsState;
  purchase?: CreditPurchase;
  /** Live transcription goes through Sonvale Cloud. */
  visible?: boolean;
}

type Packs = { state: 'loading' } | { state: 'error'; message: string } | { state: 'ready'; packs: CreditPack[] };

export function PackPicker(props: { purchase?: CreditPurchase; loadPacks?: () => Promise<CreditPack[]> }) {
  const purchase = props.purchase ?? creditPurchase;
  const loadPacks = props.loadPacks ?? creditPacks;
  const [open, setOpen] = useState(false);
  const [packs, setPacks] = useState<Packs>({ state: 'loading' });

  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    setPacks({ state: 'loading' });
    loadPacks().then(
      (list) => setPacks({ state: 'ready', packs: list }),
      (error: unknown) => setPacks({ state: 'error', message: cloudErrorMessage(normalizeCloudError(error)) }),
    );
  };
  const buy = (pack: CreditPack) => {
    purchase
      .start(pack.checkout_url)
      .catch(() => showNotification(t('cloud.buy.openFailed'), 'error', 6000));
  };

  return (
    <div class="credit-picker">
      <button type="button" class="credit-button" aria-expanded={open} onClick={toggle}>
        {t('cloud.buy.open')}
      </button>
      {open && (
        <div class="credit-picker__panel" data-testid="credit-packs">
          {packs.state === 'loading' && <p>{t('cloud.buy.loading')}</p>}
          {packs.state === 'error' && <p role="alert">{t('cloud.buy.error', { error: packs.message })}</p>}
          {packs.state === 'ready' && packs.packs.length === 0 && <p>{t('cloud.buy.empty')}</p>}
          {packs.state === 'ready' && packs.packs.length > 0 && (
            <ul class="credit-picker__list" role="group" aria-label={t('cloud.buy.title')}>
              {packs.packs.map((pack) => {
                const price = formatPrice(pack.price_eur);
                return (
                  <li key={pack.id} class="credit-picker__pack">
                    <span>{t('cloud.credits', { amount: formatCredits(pack.credits) })}</span>
                    <span class="credit-picker__live">
                      {t('cloud.buy.live', { live: formatCreditDuration(pack.live_seconds) })}
                    </span>
                    <button
                      type="button"
                      class="credit-button"
                      aria-label={t('cloud.buy.action', { credits: formatCredits(pack.credits), price })}
                      onClick={() => buy(pack)}
                    >
                      {price}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <p class="credit-picker__hint">{t(purchase.pending.value ? 'cloud.buy.waiting' : 'cloud.buy.hint')}</p>
        </div>
      )}
    </div>
  );
}

/** Opens the account page the back end names; nothing else goes to the opener from here. */
async function openAccount(): Promise<void> {
  try {
    const { accountPage } = await pageLiveServices.endpoints();
    await openWithSystem(accountPage);
  } catch (error) {
    console.warn('[credits] could not open the account page:', error);
  }
}

function switchToOwnKey(): void {
  settingsStore.updateSection('transcription', { provider: 'own' });
  openSettingsWindow('transcription');
}

export function CreditBanner(props: CreditSurfaceProps) {
  const credits = props.credits ?? cloudCredits;
  const visible = props.visible ?? cloudTranscription.value;
  const level = credits.level.value;
  const paused = credits.paused.value;
  if (!visible || (level === 'ok' && !paused)) return null;
  const shownLevel = paused ? 'exhausted' : level;
  const text = paused
    ? t('cloud.paused')
    : level === 'exhausted'
      ? t('cloud.banner.exhausted')
      : t('cloud.banner.low', { live: formatCreditDuration(credits.credits.value?.estimate.live_seconds ?? 0) });
  return (
    <div class="credit-banner" role="status" data-level={shownLevel} data-testid="credit-banner">
      <Icon name="warning" />
      <p class="credit-banner__text">{text}</p>
      <div class="credit-banner__actions">
        {(level === 'exhausted' || paused) && (
          <button type="button" class="credit-button" onClick={switchToOwnKey}>
            {t('cloud.useOwnKey')}
          </button>
        )}
        {!paused && (
          <button type="button" class="credit-button" onClick={() => void openAccount()}>
            {t('cloud.openAccount')}
          </button>
        )}
        {!paused && <PackPicker {...(props.purchase ? { purchase: props.purchase } : {})} />}
      </div>
    </div>
  );
}

export function CreditPill(props: CreditSurfaceProps) {
  const credits = props.credits ?? cloudCredits;
  const visible = props.visible ?? cloudTranscription.value;
  const known = credits.credits.value;
  if (!visible || !known) return null;
  const level = credits.level.value;
  const paused = credits.paused.value;
  const label = level === 'exhausted' ? t('cloud.noCredits') : t('cloud.credits', { amount: formatCredits(known.balance_credits) });
  const title = paused
    ? t('cloud.paused')
    : level === 'exhausted'
      ? t('cloud.pill.paused')
      : t('cloud.pill.left', { live: formatCreditDuration(known.estimate.live_seconds) });
  return (
    <button
      type="button"
      class="credit-pill"
      data-level={paused ? 'exhausted' : level}
      title={title}
      aria-label={t('cloud.pill.aria', { label, title })}
      onClick={() => openSettingsWindow('transcription')}
      data-testid="credit-pill"
    >
      <Icon name="cloud" size={14} />
      <span>{label}</span>
    </button>
  );
}
