// The copilot's activity: the current request with its elapsed time, and the
// history with the decision details.

import { useEffect, useState } from 'preact/hooks';
import type { CoachRequest } from '../../../lib/copilot/types';
import { useI18n, type I18nBinding } from '../../../lib/i18n';

export const REDRAW_MS = 250;

function nameOf(entry: CoachRequest, t: I18nBinding['t']): string {
  if (entry.kind === 'decision') return 'ORV';
  return entry.kind === 'question' ? t('fb.name.question') : 'Tavrel';
}

function elapsed(entry: CoachRequest, now: number): string {
  const ms = Math.max(0, (entry.finishedAt ?? now) - entry.startedAt);
  return `${(ms / 1000).toFixed(1)} s`;
}

const percent = (value: number) => Math.round(value * 100);

function hasDetails(entry: CoachRequest): boolean {
  return (
    entry.model !== undefined ||
    entry.confidence !== undefined ||
    entry.actionProbability !== undefined ||
    entry.actionThreshold !== undefined ||
    entry.inputTokens !== undefined ||
    entry.outputTokens !== undefined
  );
}

function DetailRow({ entry }: { entry: CoachRequest }) {
  const { t } = useI18n();
  const parts: string[] = [];
  if (entry.model) parts.push(entry.model);
  if (entry.actionProbability !== undefined && Number.isFinite(entry.actionProbability)) {
    const label = entry.decision ? t(`fb.decision.${entry.decision}`) : t('fb.decision.action');
    parts.push(`${label}: ${percent(entry.actionProbability)} %`);
  } else if (entry.confidence !== undefined) {
    parts.push(t('fb.confidence', { value: percent(entry.confidence) }));
  }
  if (entry.actionThreshold !== undefined && entry.decision !== 'wait') {
    parts.push(t('fb.threshold', { value: percent(entry.actionThreshold) }));
  }
  if (entry.inputTokens !== undefined) {
    parts.push(t('fb.tokens', { input: entry.inputTokens, output: entry.outputTokens ?? '—' }));
  }
  return parts.length > 0 ? <p class="feedback__details">{parts.join(' · ')}</p> : null;
}

export interface RequestFeedbackProps {
  requests: readonly CoachRequest[];
}

export function RequestFeedback({ requests }: RequestFeedbackProps) {
  const { t } = useI18n();
  const [now, setNow] = useState(() => Date.now());
  const [historyOpen, setHistoryOpen] = useState(false);
  const sorted = [...requests].sort((a, b) => b.startedAt - a.startedAt);
  const running = sorted.some((entry) => entry.finishedAt === undefined);

  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), REDRAW_MS);
    return () => clearInterval(timer);
  }, [running]);

  const current = sorted.find((entry) => entry.finishedAt === undefined) ?? sorted[0];
  if (!current) return <p class="feedback feedback--empty">{t('fb.empty')}</p>;

  const phaseLine = (entry: CoachRequest) =>
    t('fb.phaseLine', { name: nameOf(entry, t), phase: t(`fb.phase.${entry.phase}`) });
  const showToggle = sorted.length > 1 || sorted.some(hasDetails);
  return (
    <div class="feedback" aria-label={t('fb.aria')}>
      <div class="feedback__current" data-phase={current.phase}>
        <span class="feedback__phase">{phaseLine(current)}</span>
        <span class="feedback__message">{current.message}</span>
        <span class="feedback__elapsed">{elapsed(current, now)}</span>
      </div>
      {showToggle ? (
        <button type="button" class="coach-link" aria-expanded={historyOpen} onClick={() => setHistoryOpen((open) => !open)}>
          {historyOpen
            ? t('fb.hideHistory')
            : sorted.length === 1
              ? t('fb.viewDetails')
              : t('fb.viewHistory', { count: sorted.length })}
        </button>
      ) : null}
      {historyOpen ? (
        <ol class="feedback__history">
          {sorted.slice(0, 24).map((entry) => (
            <li key={entry.id} data-phase={entry.phase}>
              <span class="feedback__phase">{phaseLine(entry)}</span>
              <span class="feedback__elapsed">{elapsed(entry, now)}</span>
              <p class="feedback__message">{entry.message}</p>
              <DetailRow entry={entry} />
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
