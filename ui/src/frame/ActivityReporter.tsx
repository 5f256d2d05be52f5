import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { forgetCachedReads, lockApp, reportUserActivity } from '../api';
import { isDesktopShell } from '../bridge';
import { toast } from '../components/notices';
import { runLastAutomaticBackup } from './backup';
import { forgetSignIn } from './loginAttempt';
import { forgetSignInAudit } from './signInAudit';
import { lastMediaActivity } from './mediaActivity';
import { useBackendEvent } from './useBackendEvent';

export const ACTIVITY_THROTTLE_MS = 5000;
export const MEDIA_CHECK_MS = 30_000;
export const SLEEP_BACKUP_LIMIT_MS = 3000;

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

  useBackendEvent('app-locked', () => lockResponse());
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
