/** A small turning ring for a button whose action runs. */
export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}
