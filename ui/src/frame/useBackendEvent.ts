import { useEffect, useRef } from 'react';
import { isDesktopShell, listen, type Unlisten } from '../bridge';

/**
 * Subscribes to a back-end event while the component is mounted. A subscription that completes
 * after the component has gone is ended at once; a refused subscription leaves the listener absent.
 */
export function useBackendEvent(event: string, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!isDesktopShell()) return;
    let unlisten: Unlisten | null = null;
    let active = true;
    listen(event, (payload) => {
      if (active) latest.current(payload);
    })
      .then((u) => {
        if (active) unlisten = u;
        else u();
      })
      .catch(() => {});
    return () => {
      active = false;
      unlisten?.();
    };
  }, [event]);
}
