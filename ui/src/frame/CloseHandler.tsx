import { finishClose } from '../api';
import { runLastAutomaticBackup } from './backup';
import { useBackendEvent } from './useBackendEvent';

export const CLOSE_BACKUP_LIMIT_MS = 4000;

let closing = false;

/** Test aid: a new page load starts with no close in progress. */
export function resetCloseStateForTest() {
  closing = false;
}

/** The window is closing: a last backup (the back end waits 5 s at most), then finish_close. */
export function CloseHandler() {
  useBackendEvent('vornakite://closing', () => {
    if (closing) return;
    closing = true;
    void (async () => {
      await runLastAutomaticBackup(CLOSE_BACKUP_LIMIT_MS);
      await finishClose().catch(() => {});
    })();
  });
  return null;
}
