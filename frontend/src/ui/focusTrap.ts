// Keeps Tab and Shift+Tab inside a modal dialog: focus cycles among the
// elements of `container` that match `selector`.

export function cycleFocus(container: HTMLElement, event: KeyboardEvent, selector: string): void {
  const focusable = [...container.querySelectorAll<HTMLElement>(selector)];
  if (focusable.length === 0) return;
  const index = focusable.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey
    ? focusable[index <= 0 ? focusable.length - 1 : index - 1]
    : focusable[index < 0 || index === focusable.length - 1 ? 0 : index + 1];
  event.preventDefault();
  next?.focus();
}
