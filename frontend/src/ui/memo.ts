// A component that renders again only when a prop changed (compared one by
// one with Object.is). Written here rather than taken from preact/compat:
// importing compat anywhere turns every text field's onChange into onInput
// for the whole page, and the settings' fields are written on change.

import { Component, h, type FunctionComponent } from 'preact';

function sameProps(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => key in b && Object.is(a[key], b[key]));
}

export function memo<P extends object>(render: FunctionComponent<P>): FunctionComponent<P> {
  class Memoised extends Component<P> {
    override shouldComponentUpdate(next: P): boolean {
      return !sameProps(this.props as Record<string, unknown>, next as Record<string, unknown>);
    }
    override render(props: P) {
      return h(render, props);
    }
  }
  return Memoised as unknown as FunctionComponent<P>;
}
