import { useEffect } from 'react';
import { backupStatus, refreshFileBackup } from '../api';
import { isDesktopShell } from '../bridge';

export const INITIAL_REFRESH_DELAY_MS = 3000;
export const BACKUP_POLL_MS = 20_000;

let refreshedThisLoad = false;
let refreshing = false;

/** Test aid: forget what this page load has done. */
export function resetFileBackupStateForTest() {
  refreshedThisLoad = false;
  refreshing = false;
}

/** Keeps the file backup of the login picture fresh once changes have settled. */
export function FileBackupRefresher() {
  useEffect(() => {
    if (!isDesktopShell()) return;
    let mounted = true;
    let previous: number | null = null;

    const refresh = async (): Promise<unknown> => {
      refreshing = true;
      try {
        return await refreshFileBackup(undefined);
      } finally {
        refreshing = false;
      }
    };

    const initial = setTimeout(() => {
      if (!mounted || refreshing || refreshedThisLoad) return;
      refresh().then(
        () => {
          refreshedThisLoad = true;
        },
        () => {},
      );
    }, INITIAL_REFRESH_DELAY_MS);

    const poll = setInterval(() => {
      if (refreshing) return;
      void (async () => {
        try {
          const status = await backupStatus<{ changesSinceBackup?: number }>();
          const n = typeof status?.changesSinceBackup === 'number' ? status.changesSinceBackup : 0;
          const settled = n > 0 && n === previous;
          previous = n;
          if (!settled || refreshing || !mounted) return;
          const result = await refresh();
          if (result === true && mounted) previous = 0;
        } catch {
          // A failed poll or refresh is tried again at the next period.
        }
      })();
    }, BACKUP_POLL_MS);

    return () => {
      mounted = false;
      clearTimeout(initial);
      clearInterval(poll);
    };
  }, []);
  return null;
}
