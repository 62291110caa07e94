// The page's confirmation dialog: a modal alert with a cancel and a confirm
// button. The cancel button takes the focus on open and the focus goes back to
// where it was on close; Escape and a click outside cancel; Tab and Shift+Tab
// stay among the dialog's enabled buttons. Title and message are plain text.

import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import { t } from '../lib/i18n';
import { cycleFocus } from './focusTrap';
import { Icon, type IconName } from './Icon';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel?: string;
  tone?: 'danger' | 'primary';
  icon?: IconName;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  return props.open ? <OpenConfirmDialog {...props} /> : null;
}

function OpenConfirmDialog({
  title,
  message,
  confirmLabel,
  cancelLabel,
  tone = 'danger',
  icon = tone === 'danger' ? 'warning' : 'info',
  busy = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const messageId = useId();
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;

  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancelButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        cancelRef.current();
        return;
      }
      if (event.key === 'Tab' && dialog.current) cycleFocus(dialog.current, event, 'button:not(:disabled)');
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  return (
    <div
      class="modal-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div
        ref={dialog}
        class="confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
        data-tone={tone}
      >
        <span class="confirm-dialog__icon">
          <Icon name={icon} size={20} />
        </span>
        <h2 id={titleId} class="confirm-dialog__title">
          {title}
        </h2>
        <p id={messageId} class="confirm-dialog__message">
          {message}
        </p>
        <div class="confirm-dialog__actions">
          <button ref={cancelButton} type="button" class="button" onClick={onCancel}>
            {cancelLabel ?? t('common.cancel')}
          </button>
          <button
            type="button"
            class={tone === 'danger' ? 'button button--danger' : 'button button--primary'}
            disabled={busy}
            onClick={onConfirm}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
