import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { useDraft } from './useDraft';

let setFromField: (value: string) => void = () => {};

function Field(props: { value: string; record: string }) {
  const [draft, setDraft] = useDraft(props.value, props.record);
  setFromField = setDraft;
  return <output>{draft}</output>;
}

const root = document.createElement('div');
afterEach(() => render(null, root));
const shown = () => root.textContent;

describe('useDraft', () => {
  it('keeps what was typed before the first effects ran', () => {
    // Typing in the same turn as the mount: the mount's effects run after it.
    act(() => {
      render(<Field value="Wiki 1" record="a" />, root);
      setFromField('  Handbook  ');
    });
    expect(shown()).toBe('  Handbook  ');
  });

  it.each([
    ['a new stored value', { value: 'Renamed', record: 'a' }, 'Renamed'],
    ['another record with the same value', { value: 'Wiki 1', record: 'b' }, 'Wiki 1'],
    ['the same value and record', { value: 'Wiki 1', record: 'a' }, 'typed'],
  ])('after typing, %s gives the field %j', (_case, next, expected) => {
    act(() => render(<Field value="Wiki 1" record="a" />, root));
    act(() => setFromField('typed'));
    act(() => render(<Field {...next} />, root));
    expect(shown()).toBe(expected);
  });
});
