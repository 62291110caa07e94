// The meeting-summary dialog: it offers a summary, shows the transcription
// and generation under way, an error with a retry, or the stored summary.

import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { localeTag, useI18n } from '../../../lib/i18n';
import type { SummaryDialogState } from '../../../lib/library/summary';
import { formatClockHms } from '../../../lib/clock';
import { Markdown } from './Markdown';
import { useDialogFocus } from './useDialogFocus';

export interface SummaryDialogProps {
  state: SummaryDialogState;
  onClose: () => void;
  onGenerate: () => void;
  onRegenerate: () => void;
}

const COPIED_MS = 1600;

function formatDate(value: string, tag: string, month: 'long' | 'short'): string {
  const at = new Date(value);
  if (Number.isNaN(at.getTime())) return '';
  return at.toLocaleString(tag, { day: '2-digit', month, year: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function SummaryDialog(props: SummaryDialogProps) {
  if (!props.state.isOpen || !props.state.recording) return null;
  return <OpenSummaryDialog {...props} />;
}

function OpenSummaryDialog({ state, onClose, onGenerate, onRegenerate }: SummaryDialogProps) {
  const { t, locale } = useI18n();
  const recording = state.recording!;
  const tag = localeTag(locale);
  const closeButton = useDialogFocus<HTMLButtonElement>(onClose);
  const titleId = useId();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    setCopied(false);
  }, [state.summary, state.isOpen]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const copy = async () => {
    const content = state.summary?.content ?? '';
    try {
      await navigator.clipboard.writeText(content);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.warn('[summary] clipboard write failed:', error);
    }
  };

  const subtitle = [recording.title, formatDate(recording.date, tag, 'long')];
  if (recording.duration > 0) subtitle.push(formatClockHms(recording.duration));
  const summary = state.summary;

  let body;
  switch (state.mode) {
    case 'prompt':
      body = (
        <div class="summary-dialog__state">
          <p>{t('sum.promptText')}</p>
          <button type="button" class="button button--primary" onClick={onGenerate}>
            {t('sum.generate')}
          </button>
        </div>
      );
      break;
    case 'transcribing':
    case 'generating':
      body = (
        <div class="summary-dialog__state" role="status">
          <span class="spinner" aria-hidden="true" />
          <p class="summary-dialog__headline">
            {t(state.mode === 'transcribing' ? 'sum.transcribing' : 'sum.generating')}
          </p>
          <p>{t(state.mode === 'transcribing' ? 'sum.transcribingHint' : 'sum.generatingHint')}</p>
        </div>
      );
      break;
    case 'error':
      body = (
        <div class="summary-dialog__state" role="alert">
          <span class="summary-dialog__mark" aria-hidden="true">
            !
          </span>
          <p class="summary-dialog__headline">{t('sum.errorTitle')}</p>
          <p class="summary-dialog__error">{state.error || t('sum.unknownError')}</p>
          <button type="button" class="button button--primary" onClick={onRegenerate}>
            {t('sum.retry')}
          </button>
        </div>
      );
      break;
    case 'display':
      body =
        summary && summary.content !== '' ? (
          <>
            <p class="summary-dialog__meta">
              {summary.createdAt
                ? t('sum.generatedAt', { date: formatDate(summary.createdAt, tag, 'short') })
                : t('sum.saved')}{' '}
              · {summary.model ? `${summary.provider} · ${summary.model}` : summary.provider}
            </p>
            <Markdown source={summary.content} />
            <div class="lib-dialog__actions">
              <button type="button" class="button" onClick={() => void copy()}>
                {t(copied ? 'sum.copied' : 'sum.copy')}
              </button>
              <button type="button" class="button button--primary" onClick={onRegenerate}>
                {t('sum.regenerate')}
              </button>
            </div>
          </>
        ) : null;
      break;
  }

  return (
    <div
      class="modal-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        class="lib-dialog summary-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-mode={state.mode}
        data-testid="summary-dialog"
      >
        <header class="summary-dialog__head">
          <div>
            <h2 id={titleId} class="lib-dialog__title">
              {t('sum.title')}
            </h2>
            <p class="summary-dialog__subtitle">{subtitle.filter((part) => part !== '').join(' · ')}</p>
          </div>
          <button ref={closeButton} type="button" class="icon-button" aria-label={t('common.close')} onClick={onClose}>
            ×
          </button>
        </header>
        <div class="summary-dialog__body">{body}</div>
        <footer class="summary-dialog__foot">
          <span>{t((recording.utterances?.length ?? 0) > 0 ? 'sum.transcribed' : 'sum.notTranscribed')}</span>
          <span>{t('sum.escToClose')}</span>
        </footer>
      </div>
    </div>
  );
}
