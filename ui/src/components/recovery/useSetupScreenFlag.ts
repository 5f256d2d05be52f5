import { useEffect } from 'react';
import { setSetupScreenOpen } from '../../api';
import { isDesktopShell } from '../../bridge';

/**
 * Tells the back end while a set-up dialog is open, so that the idle lock waits longer while the
 * user writes words down. Failures are ignored.
 */
export function useSetupScreenFlag(open: boolean): void {
  useEffect(() => {
    if (!open || !isDesktopShell()) return;
    setSetupScreenOpen(true).catch(() => {});
    return () => {
      setSetupScreenOpen(false).catch(() => {});
    };
  }, [open]);
}
