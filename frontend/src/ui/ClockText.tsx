// A running time as text. It reads its signal itself, so a tick draws this
// text again and not the view around it.

import type { ReadonlySignal } from '@preact/signals';

export function ClockText(props: { seconds: ReadonlySignal<number>; format: (seconds: number) => string }) {
  return props.format(props.seconds.value);
}
