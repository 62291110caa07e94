// One suggestion card: time in the recording, status, a one-line preview or
// the formatted text, copy and expand.

import { memo } from '../../../ui/memo';
import { useMemo, useState } from 'preact/hooks';
import { clockText, previewText } from '../../../lib/copilot/format';
import type { CoachSuggestion } from '../../../lib/copilot/types';
import { useI18n } from '../../../lib/i18n';
import { AnswerText } from './AnswerText';
import { copyText } from './clipboard';

export interface SuggestionCardProps {
  card: CoachSuggestion;
  latest: boolean;
  /** Only the first render reads it: each card keeps its own state for its life. */
  initiallyExpanded: boolean;
}

export const SuggestionCard = memo(function SuggestionCard({ card, latest, initiallyExpanded }: SuggestionCardProps) {
  const { t } = useI18n();
  const [expanded, setExpanded] = useState(initiallyExpanded);
  const preview = useMemo(() => (expanded ? '' : previewText(card.text)), [expanded, card.text]);
  const time = clockText(card.createdAt);
  const blank = card.text.trim() === '';

  return (
    <article class="coach-card" data-status={card.status} data-latest={latest || undefined} data-expanded={expanded || undefined}>
      <header class="coach-card__head">
        <span class="coach-card__time" title={t('rec.atTime', { time })}>
          {time}
        </span>
        <span class="coach-card__status">{t(`rec.status.${card.status}`)}</span>
        {latest ? <span class="coach-card__latest">{t('rec.latest')}</span> : null}
        <span class="coach-card__actions">
          <button
            type="button"
            class="coach-chip"
            aria-label={t('rec.copyAria')}
            title={t('rec.copyTitle')}
            disabled={blank}
            onClick={() => copyText(card.text)}
          >
            ⧉
          </button>
          <button
            type="button"
            class="coach-chip"
            aria-expanded={expanded}
            aria-label={t(expanded ? 'rec.collapseAria' : 'rec.expandAria')}
            title={t(expanded ? 'rec.collapseTitle' : 'rec.expandTitle')}
            onClick={() => setExpanded((value) => !value)}
          >
            {expanded ? '−' : '+'}
          </button>
        </span>
      </header>
      <div class="coach-card__body">
        <div key={expanded ? 'full' : 'preview'} class="coach-card__inner">
          {expanded ? (
            blank ? (
              <p class="coach-card__preview">{t(card.status === 'streaming' ? 'rec.preparing' : 'rec.noContent')}</p>
            ) : (
              <AnswerText text={card.text} sources={card.sources} />
            )
          ) : (
            <p class="coach-card__preview">
              {preview || t(card.status === 'streaming' ? 'rec.preparing' : 'rec.noContent')}
            </p>
          )}
        </div>
      </div>
    </article>
  );
});
