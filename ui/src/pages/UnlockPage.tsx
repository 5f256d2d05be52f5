import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { forgetCachedReads, getLockoutStatus, getUnlockFlowErrorKey, isDesktopShell, storePinForDerivation, validatePinFormat } from '../api';
import { Icon, IconTile, Wordmark } from '../components/Icon';
import { FormError } from '../components/FormError';
import { toast } from '../components/notices';
import { BrandColumn } from '../components/setup/Brand';
import { countdownText } from '../components/setup/pacing';
import { applyPadKey, PinDots, PinPad, type PadKey } from '../components/setup/PinPad';
import { useTimers } from '../components/setup/useTimers';
import { forgetSignInAudit } from '../frame/signInAudit';
import { useTranslation } from '../i18n';

interface LockoutStatus {
  isLocked?: boolean;
  remainingSeconds?: number;
  failedAttempts?: number;
}

/** "/unlock": the PIN pad. The real check happens during the derivation on "/unlocking". */
export function UnlockPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { later, alive } = useTimers();
  const [mounted, setMounted] = useState(false);
  const [pin, setPin] = useState('');
  const [formatValid, setFormatValid] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [message, setMessage] = useState('');
  const [shaking, setShaking] = useState(false);
  const [failedAttempts, setFailedAttempts] = useState(0);
  const [locked, setLocked] = useState(false);
  const [remainingSeconds, setRemainingSeconds] = useState(0);
  const formatSeq = useRef(0);
  const remaining = useRef(0);
  // Each lockout answer restarts the countdown, also one that finds the lockout still held.
  const [lockoutRead, setLockoutRead] = useState(0);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refreshLockout = useCallback(async (fresh: boolean) => {
    // The status read is cached; after a countdown the back end must be asked again.
    if (fresh) forgetCachedReads();
    try {
      const s = await getLockoutStatus<LockoutStatus>();
      if (!alive()) return;
      setLocked(s?.isLocked === true);
      remaining.current = typeof s?.remainingSeconds === 'number' ? s.remainingSeconds : 0;
      setRemainingSeconds(remaining.current);
      setLockoutRead((n) => n + 1);
      setFailedAttempts(typeof s?.failedAttempts === 'number' ? s.failedAttempts : 0);
    } catch {
      // The back end still refuses during a lockout; the page stays usable.
    }
  }, [alive]);

  useEffect(() => {
    setMounted(true);
    // A new sign-in starts here; the count of the last one no longer applies.
    forgetSignInAudit();
    void refreshLockout(false);
  }, [refreshLockout]);

  // The countdown; the tick that reaches zero asks the back end again.
  useEffect(() => {
    if (!locked || remaining.current <= 0) return;
    const id = setInterval(() => {
      const left = remaining.current;
      if (left <= 1) {
        clearInterval(id);
        remaining.current = 0;
        setRemainingSeconds(0);
        setLocked(false);
        void refreshLockout(true);
      } else {
        remaining.current = left - 1;
        setRemainingSeconds(left - 1);
      }
    }, 1000);
    return () => clearInterval(id);
  }, [locked, lockoutRead, refreshLockout]);

  useEffect(() => {
    const seq = ++formatSeq.current;
    if (!pin) {
      setFormatValid(false);
      return;
    }
    validatePinFormat(pin)
      .then((ok) => {
        if (alive() && seq === formatSeq.current) setFormatValid(ok === true);
      })
      .catch(() => {
        if (alive() && seq === formatSeq.current) setFormatValid(false);
      });
  }, [pin, alive]);

  const onKey = (key: PadKey) => {
    if (submitting || locked) return;
    setMessage('');
    setPin((p) => applyPadKey(p, key));
  };

  const wrongPin = () => {
    setFailedAttempts((n) => n + 1);
    setShaking(true);
    later(() => setShaking(false), 600);
    setMessage(t('unlock.error_wrong_pin'));
    if (messageTimer.current) clearTimeout(messageTimer.current);
    messageTimer.current = later(() => setMessage(''), 2500);
    setPin('');
    setSubmitting(false);
  };

  const onUnlock = async () => {
    if (!isDesktopShell()) {
      toast.error(t('common.native_core_unavailable'));
      return;
    }
    if (locked) {
      toast.error(t('unlock.lockout_toast', { time: countdownText(remainingSeconds) }));
      return;
    }
    if (submitting || !formatValid) return;
    setSubmitting(true);
    setMessage('');
    let ok: unknown;
    try {
      ok = await validatePinFormat(pin);
    } catch (error) {
      // Only a false answer is a wrong PIN; a failing command counts nothing.
      if (!alive()) return;
      setSubmitting(false);
      setPin('');
      setMessage(t(getUnlockKey(error)));
      return;
    }
    if (!alive()) return;
    if (ok !== true) {
      wrongPin();
      return;
    }
    try {
      await storePinForDerivation(pin);
      if (!alive()) return;
      setPin('');
      navigate('/unlocking');
    } catch (error) {
      if (!alive()) return;
      setSubmitting(false);
      setPin('');
      setMessage(t(getUnlockKey(error)));
    }
  };

  if (!mounted) return null;

  return (
    <main className="vk-entry" data-page="unlock">
      <BrandColumn
        tagline={t('unlock.brand_tagline')}
        features={[
          { icon: 'chip', title: t('unlock.feature_hw'), desc: t('unlock.feature_hw_desc') },
          { icon: 'lock', title: t('unlock.feature_pin'), desc: t('unlock.feature_pin_desc') },
          { icon: 'shield', title: t('unlock.feature_brute'), desc: t('unlock.feature_brute_desc') },
          { icon: 'cloudOff', title: t('unlock.feature_local'), desc: t('unlock.feature_local_desc') },
        ]}
      />
      <section className={`vk-entry-card${shaking ? ' vk-shake' : ''}`}>
        <IconTile name="lock" color="em" size={52} />
        <h2 className="vk-heading">{t('unlock.pin_heading')}</h2>
        {locked ? (
          <div className="vk-lockout" role="status">
            <span className="vk-lockout-badge">
              <Icon name="clock" color="rose" size={16} /> {t('unlock.lockout_badge')}
            </span>
            <p className="vk-muted">{t('unlock.lockout_message', { attempts: failedAttempts })}</p>
            <p className="vk-countdown" data-testid="lockout-countdown">
              {countdownText(remainingSeconds)}
            </p>
          </div>
        ) : message ? (
          <FormError message={failedAttempts > 0 ? `${message} (${failedAttempts}/5)` : message} className="vk-error-line" />
        ) : (
          <>
            <p className="vk-muted">
              <Icon name="fingerprint" color="em" size={14} /> {t('unlock.pin_subtitle')}
            </p>
            {/* Back from a failed sign-in the message is gone, but the count must still be seen. */}
            {failedAttempts > 0 ? (
              <p className="vk-warning-line" data-testid="failed-attempts">
                {t('unlock.failed_attempts_count', { count: failedAttempts })}
              </p>
            ) : null}
          </>
        )}
        <PinDots count={pin.length} error={shaking} />
        <PinPad onKey={onKey} disabled={submitting || locked} dimmed={locked} />
        <button
          type="button"
          className="vk-button vk-button--primary"
          disabled={!formatValid || submitting || locked}
          onClick={() => void onUnlock()}
        >
          <Icon name={submitting ? 'key' : 'lock'} color="em" size={16} />
          {submitting ? t('unlock.btn_unlocking') : t('unlock.btn_unlock')}
        </button>
        <p className="vk-footnote">
          <Wordmark /> {t('unlock.brand_tagline_mobile')}
        </p>
      </section>
    </main>
  );
}

function getUnlockKey(error: unknown): string {
  return getUnlockFlowErrorKey(error, 'unlocking.error_auth_default');
}
