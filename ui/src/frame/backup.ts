// The last automatic backup before the vault locks or the window closes: started, then waited
// for at most a limit, and never failing.
import { automaticBackupHealth, backupStatus, refreshAutomaticBackup } from '../api';
import { isDesktopShell } from '../bridge';

async function backupTask(): Promise<void> {
  if (!isDesktopShell()) return;
  const status = await backupStatus<{ changesSinceBackup?: number }>();
  if (!(typeof status?.changesSinceBackup === 'number' && status.changesSinceBackup > 0)) return;
  const health = await automaticBackupHealth<{ enabled?: boolean }>();
  if (health?.enabled === false) return;
  await refreshAutomaticBackup(undefined);
}

export function runLastAutomaticBackup(limitMs: number = 3000): Promise<void> {
  const limit = Number.isFinite(limitMs) && limitMs > 0 ? limitMs : 0;
  const task = backupTask().catch(() => {});
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limit);
    void task.then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}
