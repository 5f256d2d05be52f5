import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { forgetCachedReads, lockApp, reportUserActivity } from '../api';
import { isDesktopShell } from '../bridge';
import { toast } from '../components/notices';
import { useTranslation } from '../i18n';
import { runLastAutomaticBackup } from './backup';
import { forgetSignIn } from './loginAttempt';
import { forgetSignInAudit } from './signInAudit';
import { lastMediaActivity } from './mediaActivity';
import { useBackendEvent } from './useBackendEvent';

export const ACTIVITY_THROTTLE_MS = 5000;
export const MEDIA_CHECK_MS = 30_000;
export const SLEEP_BACKUP_LIMIT_MS = 3000;
/**
 * Sent by the shell, once, to the page that a lock of the rail's lock button loaded: that lock
 * ends the page that asked for it with its web process, so its notice is shown here instead.
 */
export const LOCK_NOTICE_EVENT = 'vornakite://lock-notice';

const INPUT_EVENTS = ['mousemove', 'mousedown', 'keydown', 'touchstart', 'scroll', 'wheel'] as const;

/** What every lock reported by the back end leads to: no cached reads, no remembered sign-in, no notices, the PIN page. */
export function useLockResponse() {
  const navigate = useNavigate();
  return () => {
    forgetCachedReads(true);
    forgetSignIn();
    forgetSignInAudit();
    toast.dismissAll();
    navigate('/unlock', { replace: true });
  };
}

/** Keeps the back end's idle timer informed, and answers the lock events. */
export function ActivityReporter() {
  const lockResponse = useLockResponse();
  const { t } = useTranslation();

  useBackendEvent('app-locked', () => lockResponse());
  useBackendEvent(LOCK_NOTICE_EVENT, () => {
    toast.dismissAll();
    toast.success(t('sidebar.toast_locked'));
  });
  useBackendEvent('system-sleep', () => {
    void (async () => {
      await runLastAutomaticBackup(SLEEP_BACKUP_LIMIT_MS);
      await lockApp().catch(() => {});
      lockResponse();
    })();
  });

  useEffect(() => {
    if (!isDesktopShell()) return;
    let lastReport = 0;
    let lastMediaSeen = 0;
    const report = () => {
      lastReport = Date.now();
      reportUserActivity().catch(() => {});
    };
    const onInput = () => {
      if (Date.now() - lastReport < ACTIVITY_THROTTLE_MS) return;
      report();
    };
    report();
    for (const name of INPUT_EVENTS) document.addEventListener(name, onInput, { passive: true });
    const timer = setInterval(() => {
      const mark = lastMediaActivity();
      if (mark > lastMediaSeen) {
        lastMediaSeen = mark;
        lastReport = 0;
        report();
      }
    }, MEDIA_CHECK_MS);
    return () => {
      for (const name of INPUT_EVENTS) document.removeEventListener(name, onInput);
      clearInterval(timer);
    };
  }, []);

  return null;
}
