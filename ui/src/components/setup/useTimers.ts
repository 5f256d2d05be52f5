import { useCallback, useEffect, useRef } from 'react';

/**
 * Timers that end with the component: a timer still pending when the component goes away never
 * fires, and `alive()` tells late answers to drop themselves.
 */
export function useTimers() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    const set = timers.current;
    return () => {
      mounted.current = false;
      for (const id of set) clearTimeout(id);
      set.clear();
    };
  }, []);
  const later = useCallback((fn: () => void, ms: number) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (mounted.current) fn();
    }, ms);
    timers.current.add(id);
    return id;
  }, []);
  const alive = useCallback(() => mounted.current, []);
  return { later, alive };
}
