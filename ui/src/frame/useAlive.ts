import { useEffect, useRef, type RefObject } from 'react';

/**
 * True while the component is mounted. Answers that arrive after it has gone check this and
 * leave the state alone.
 */
export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  return alive;
}
