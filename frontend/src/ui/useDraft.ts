// A field's working copy of a stored value. It follows the stored value (or
// a new `key`, such as another record) when that changes after the first
// render, and never at mount: a mount effect can run after the user's first
// keystrokes (effects wait for the next frame), and setting the stored value
// again then would wipe what was typed.

import { useEffect, useRef, useState } from 'preact/hooks';

export function useDraft<T>(value: T, key?: unknown): [T, (next: T) => void] {
  const [draft, setDraft] = useState(value);
  const last = useRef({ value, key });
  useEffect(() => {
    const previous = last.current;
    last.current = { value, key };
    if (!Object.is(previous.value, value) || !Object.is(previous.key, key)) setDraft(value);
  }, [value, key]);
  return [draft, setDraft];
}
