import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../test/pointerEvents';
import { ConfirmDialog } from './ConfirmDialog';

describe('confirmation dialog', () => {
  let container: HTMLElement;
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  let open!: () => void;

  function Host() {
    const [shown, setShown] = useState(false);
    open = () => setShown(true);
    return (
      <>
        <button type="button" id="opener">
          Delete…
        </button>
        <ConfirmDialog
          open={shown}
          title="Delete this recording?"
          message={'"<i>Q3</i>" will be permanently deleted.\nThis cannot be undone.'}
          confirmLabel="Delete"
          onConfirm={() => {
            onConfirm();
            setShown(false);
          }}
          onCancel={() => {
            onCancel();
            setShown(false);
          }}
        />
      </>
    );
  }

  beforeEach(async () => {
    onConfirm.mockReset();
    onCancel.mockReset();
    container = document.createElement('div');
    document.body.append(container);
    await act(() => render(<Host />, container));
    (container.querySelector('#opener') as HTMLButtonElement).focus();
    await act(() => open());
  });

  afterEach(() => {
    render(null, container);
    container.remove();
  });

  const dialog = () => container.querySelector('[role="alertdialog"]');
  const key = (init: KeyboardEventInit) =>
    act(() => {
      document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    });

  it('opens as a modal alert with the focus on cancel, the message as text, and gives the focus back', async () => {
    expect(dialog()?.getAttribute('aria-modal')).toBe('true');
    expect(dialog()?.getAttribute('data-tone')).toBe('danger');
    expect(document.activeElement?.textContent).toBe('Cancel');
    expect(container.querySelector('.confirm-dialog__message')?.textContent).toBe(
      '"<i>Q3</i>" will be permanently deleted.\nThis cannot be undone.',
    );
    expect(container.querySelector('i')).toBeNull();

    await act(() => (container.querySelector('.button--danger') as HTMLButtonElement).click());
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
    expect(document.activeElement?.id).toBe('opener');
  });

  it('keeps Tab and Shift+Tab among its buttons', async () => {
    await key({ key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Delete');
    await key({ key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    await key({ key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('Delete');
  });

  it.each([
    ['Escape', () => key({ key: 'Escape' })],
    [
      'a click outside',
      () =>
        act(() => {
          container.querySelector('.modal-overlay')?.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
        }),
    ],
  ])('cancels on %s', async (_name, action) => {
    await action();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(dialog()).toBeNull();
  });

  it('does not cancel on a click inside', async () => {
    await act(() => {
      dialog()?.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    });
    expect(onCancel).not.toHaveBeenCalled();
  });
});
