// The folder assistant: the user describes how to sort recordings and the
// copilot creates projects and files recordings. Its answer is shown as text.

import { useId, useState } from 'preact/hooks';
import { useI18n } from '../../../lib/i18n';
import { errorText } from '../../../lib/errors';
import { useDialogFocus } from './useDialogFocus';

export interface AssistantDialogProps {
  onRun: (request: string) => Promise<string>;
  onClose: () => void;
}

export function AssistantDialog({ onRun, onClose }: AssistantDialogProps) {
  const { t } = useI18n();
  const [request, setRequest] = useState('');
  const [result, setResult] = useState('');
  const [running, setRunning] = useState(false);
  const field = useDialogFocus<HTMLTextAreaElement>(onClose);
  const titleId = useId();

  const run = async () => {
    const trimmed = request.trim();
    if (running || trimmed === '') return;
    setResult('');
    setRunning(true);
    try {
      setResult(await onRun(trimmed));
      setRequest('');
    } catch (error) {
      setResult(errorText(error));
    } finally {
      setRunning(false);
    }
  };

  return (
    <div
      class="modal-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div class="lib-dialog assistant-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} class="lib-dialog__title">
          {t('fd.assistant')}
        </h2>
        <p class="lib-dialog__text">{t('fd.assistantIntro')}</p>
        <textarea
          ref={field}
          rows={4}
          value={request}
          placeholder={t('fd.assistantPlaceholder')}
          aria-label={t('fd.assistantAria')}
          onInput={(event) => setRequest(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
              event.preventDefault();
              void run();
            }
          }}
        />
        <p class="assistant-dialog__result" role="status" data-testid="assistant-result">
          {result}
        </p>
        <div class="lib-dialog__actions">
          <button type="button" class="button" onClick={onClose}>
            {t('common.close')}
          </button>
          <button
            type="button"
            class="button button--primary"
            disabled={running || request.trim() === ''}
            onClick={() => void run()}
          >
            {t(running ? 'fd.assistantBusy' : 'fd.assistantRun')}
          </button>
        </div>
      </div>
    </div>
  );
}
