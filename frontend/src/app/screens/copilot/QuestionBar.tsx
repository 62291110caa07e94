// The question bar of the copilot column: a launcher while closed, else the
// question field with its ask button and the wiki search option.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { useI18n } from '../../../lib/i18n';

export interface QuestionBarProps {
  open: boolean;
  closable: boolean;
  question: string;
  onQuestion: (text: string) => void;
  onOpen: () => void;
  onClose: () => void;
  onAsk: () => void;
  asking: boolean;
  enabled: boolean;
  projectName: string | null;
  investigate: boolean;
  onInvestigate: (value: boolean) => void;
  investigateDisabled: boolean;
}

export function QuestionBar(props: QuestionBarProps) {
  const { t } = useI18n();
  const field = useRef<HTMLInputElement>(null);
  const launcher = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(props.open);

  useLayoutEffect(() => {
    if (props.open === wasOpen.current) return;
    wasOpen.current = props.open;
    if (props.open && props.closable) field.current?.focus();
    if (!props.open) launcher.current?.focus();
  }, [props.open]);

  if (!props.open) {
    return (
      <button ref={launcher} type="button" class="coach-ask-launcher" onClick={props.onOpen}>
        {t('coach.askTavrel')}
      </button>
    );
  }
  const inputId = 'coach-question';
  return (
    <form
      class="coach-question"
      onSubmit={(event) => {
        event.preventDefault();
        if (!props.asking) props.onAsk();
      }}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && props.closable) {
          event.preventDefault();
          props.onClose();
        }
      }}
    >
      <div class="coach-question__head">
        <label for={inputId}>{t('coach.questionLabel')}</label>
        {props.closable ? (
          <button type="button" class="coach-chip" aria-label={t('coach.closeQuestion')} onClick={props.onClose}>
            ×
          </button>
        ) : null}
      </div>
      <div class="coach-question__row">
        <input
          ref={field}
          id={inputId}
          type="text"
          value={props.question}
          placeholder={
            props.projectName !== null
              ? t('coach.questionPlaceholderIn', { name: props.projectName })
              : t('coach.questionPlaceholder')
          }
          onInput={(event) => props.onQuestion((event.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit" class="coach-chip coach-chip--primary" disabled={props.asking || !props.enabled}>
          {t(props.asking ? 'coach.asking' : 'coach.ask')}
        </button>
      </div>
      <details class="coach-question__options">
        <summary>{t('coach.queryOptions')}</summary>
        <label class="coach-question__switch">
          <input
            type="checkbox"
            role="switch"
            checked={props.investigate}
            disabled={props.investigateDisabled}
            onChange={(event) => props.onInvestigate((event.currentTarget as HTMLInputElement).checked)}
          />
          {t('coach.investigate')}
        </label>
        <p class="coach-question__hint">
          {props.projectName !== null
            ? t('coach.investigateHint', { name: props.projectName })
            : t('coach.investigateNoWiki')}
        </p>
      </details>
    </form>
  );
}
