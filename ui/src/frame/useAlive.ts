import { useEffect, useRef, type RefObject } from 'react';
import { getErrorMessage } from '../api';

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

interface ReadState {
  setLoading: (loading: boolean) => void;
  setError: (error: string | null) => void;
}

/**
 * One read of a page's data: `loading` is on while it runs and a failure shows its message (or
 * `fallback`). Once the component has gone, neither the answer nor the failure touches its state.
 */
export async function readWhileAlive<T>(
  alive: RefObject<boolean>,
  { setLoading, setError }: ReadState,
  fallback: string,
  read: () => Promise<T>,
  apply: (value: T) => void,
  onFailure?: () => void,
): Promise<void> {
  setLoading(true);
  setError(null);
  try {
    const value = await read();
    if (alive.current) apply(value);
  } catch (e) {
    if (alive.current) {
      setError(getErrorMessage(e, fallback));
      onFailure?.();
    }
  } finally {
    if (alive.current) setLoading(false);
  }
}
