import { useEffect, useRef, type MutableRef } from 'preact/hooks';

/** True while the calling component is mounted: answers that arrive later are dropped by checking it. */
export function useMounted(): MutableRef<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
