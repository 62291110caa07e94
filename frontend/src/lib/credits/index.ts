// The main window's credits: one state shared by the live captions, the
// banner, the dock's pill, the pack picker and the copilot's cloud reports.

import { computed, effect, type ReadonlySignal } from '@preact/signals';
import { CloudApi, type CreditPack } from '../api/cloud';
import { t } from '../i18n';
import { showNotification } from '../notifications';
import { effectiveDecider, settingsStore } from '../settings';
import { formatCredits } from './format';
import { CloudCreditsState, CreditPurchase, type CreditsServices } from './creditsState';

export * from './creditsState';
export * from './format';

const services: CreditsServices = {
  credits: () => CloudApi.getCredits(),
  packs: () => CloudApi.getCreditPacks(),
  open: (url) => CloudApi.openCheckout(url),
};

/** Live transcription goes through Sonvale Cloud. */
export const cloudTranscription: ReadonlySignal<boolean> = computed(
  () => settingsStore.transcription.value.provider === 'cloud',
);

const cloudAiInUse = computed(() => {
  const coach = settingsStore.coach.value;
  return coach.provider === 'sonvale-cloud' || effectiveDecider(coach) === 'sonvale-cloud';
});

export const cloudCredits = new CloudCreditsState(
  services,
  computed(() => cloudTranscription.value || cloudAiInUse.value),
);

export const creditPurchase = new CreditPurchase(cloudCredits, services, (amount) =>
  showNotification(t('cloud.buy.success', { amount: formatCredits(amount) }), 'success', 6000),
);

export const creditPacks = (): Promise<CreditPack[]> => services.packs();

/** After the device token was stored or removed: the balance is read again with it. */
export function deviceTokenChanged(): void {
  cloudCredits.forget();
  void cloudCredits.refresh();
}

/**
 * Keeps the credits current for the main window: the refresh cadence, a
 * refresh on every focus while the transcription uses the cloud (and while a
 * purchase waits), and the low-balance toast, once per dip.
 */
export function attachCredits(recording: ReadonlySignal<boolean>): () => void {
  const detach = cloudCredits.attach(recording);
  const onFocus = () => {
    if (cloudTranscription.peek()) void cloudCredits.refresh();
    creditPurchase.onFocus();
  };
  window.addEventListener('focus', onFocus);
  let warned = false;
  const stopLow = effect(() => {
    const level = cloudCredits.level.value;
    if (level === 'ok') warned = false;
    if (level === 'low' && !warned && cloudTranscription.value) {
      warned = true;
      showNotification(t('cloud.toast.low'), 'warning', 6000);
    }
  });
  return () => {
    detach();
    stopLow();
    window.removeEventListener('focus', onFocus);
    creditPurchase.stop();
  };
}

/** The copilot's view of the credits: its cloud AI stops while they are exhausted or paused. */
export const copilotCredits = {
  cloudAiPaused: computed(() => cloudCredits.level.value === 'exhausted' || cloudCredits.paused.value),
  markExhausted: () => cloudCredits.markExhausted(),
  markPaused: () => cloudCredits.markPaused(),
  refresh: () => void cloudCredits.refresh(),
};
