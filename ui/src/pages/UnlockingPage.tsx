import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  applyStagedUpdate,
  checkForUpdates,
  confirmHardwareLoginFactor,
  deriveKeyWithStoredPin,
  downloadUpdate,

  finalizeLoginStegoAuth,
  getAppState,
  getErrorCode,
  getUnlockFlowErrorKey,
  isDesktopShell,
  isFido2PinRequired,
  isPendingPinExpiredError,
  isRequiresOnline,
  isRequiresUpdate,
  unlockLoginWithRecoveryPhrase,
} from '../api';
import { Icon, IconTile } from '../components/Icon';
import { PACE_TICK_MS, pacedProgress, stepCounter } from '../components/setup/pacing';
import { FiveStepProgress } from '../components/setup/ProgressBar';
import { useTimers } from '../components/setup/useTimers';
import { TwelveWordGrid } from '../components/TwelveWordGrid';
import { loginAttempt, signInPicture } from '../frame/loginAttempt';
import { useBackendEvent } from '../frame/useBackendEvent';
import { useTranslation } from '../i18n';

interface UpdateInfo {
  status?: string;
  version?: string;
  message?: string;
  currentFingerprint?: string | null;
  newFingerprint?: string | null;
}

type InstallState = 'idle' | 'installing' | 'restarting';

const STEPS: [string, string][] = [
  ['unlocking.step_argon2', 'key'],
  ['unlocking.step_memory_hard', 'shield'],
  ['unlocking.step_key_derivation', 'fingerprint'],
  ['unlocking.step_ark_unseal', 'scan'],
  ['unlocking.step_complete', 'lock'],
];

/** The status line for a failed update install, by the failure's code. */
export function installFailureKey(error: unknown): string {
  switch (getErrorCode(error)) {
    case 'UPDATE_MANUAL_APPIMAGE':
      return 'unlocking.requires_update_appimage';
    case 'UPDATE_APPLY_UNSUPPORTED_PLATFORM':
      return 'unlocking.requires_update_manual';
    case 'UPDATE_APPLY_NOT_AUTHORISED':
      return 'unlocking.requires_update_not_authorised';
    default:
      return 'unlocking.requires_update_install_failed';
  }
}

/** "/unlocking": the slow part of opening the vault, on the PIN path or the login-picture path. */
export function UnlockingPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { later, alive } = useTimers();
  const [phase, setPhase] = useState<'precheck' | 'deriving'>('precheck');
  const [loginPicturePath, setLoginPicturePath] = useState(false);
  const [progress, setProgress] = useState(0);
  const [progressDone, setProgressDone] = useState(false);
  const [pathStart, setPathStart] = useState(() => Date.now());
  const [welcome, setWelcome] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [redirecting, setRedirecting] = useState(false);
  const [touchRequired, setTouchRequired] = useState(false);
  const [fido2PinNeeded, setFido2PinNeeded] = useState(false);
  const [fido2Pin, setFido2Pin] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [wordsOpen, setWordsOpen] = useState(false);
  const [words, setWords] = useState('');
  const [wordsBusy, setWordsBusy] = useState(false);
  const [updateScreen, setUpdateScreen] = useState(false);
  const [onlineScreen, setOnlineScreen] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [installState, setInstallState] = useState<InstallState>('idle');
  const [installStatus, setInstallStatus] = useState<string | null>(null);
  // Each run of a path has its own number; answers of an earlier run, or any answer after the
  // sign-in has succeeded, move nobody.
  const run = useRef(0);
  const finished = useRef(false);
  const started = useRef(false);

  useBackendEvent('hardware-touch-required', () => setTouchRequired(true));
  useBackendEvent('hardware-touch-complete', () => setTouchRequired(false));

  const current = useCallback((token: number) => alive() && token === run.current && !finished.current, [alive]);

  const leave = useCallback(
    (to: string, ms: number) => {
      later(() => navigate(to, { replace: true }), ms);
    },
    [later, navigate],
  );

  const openSpecialScreen = (error: unknown): boolean => {
    if (isRequiresUpdate(error)) {
      setUpdateScreen(true);
      return true;
    }
    if (isRequiresOnline(error)) {
      setOnlineScreen(true);
      return true;
    }
    return false;
  };

  const pinPath = useCallback(async () => {
    const token = ++run.current;
    setPhase('deriving');
    setErrorText(null);
    setRedirecting(false);
    setProgress(0);
    setPathStart(Date.now());
    setProgressDone(false);
    let answer: { success?: boolean } | null = null;
    let failure: unknown = null;
    try {
      answer = await deriveKeyWithStoredPin<{ success?: boolean }>();
    } catch (error) {
      if (!current(token)) return;
      if (isPendingPinExpiredError(error)) {
        later(() => navigate('/unlock', { replace: true }), 1000);
        return;
      }
      if (isFido2PinRequired(error)) {
        setFido2PinNeeded(true);
        return;
      }
      if (openSpecialScreen(error)) return;
      failure = error;
    }
    if (!current(token)) return;
    if (failure === null) {
      setProgressDone(true);
      if (answer?.success === true) {
        finished.current = true;
        setProgress(100);
        setWelcome(true);
        later(() => navigate('/'), 1500);
        return;
      }
    }
    if (openSpecialScreen(failure)) return;
    setProgressDone(true);
    setErrorText(t(getUnlockFlowErrorKey(failure, 'unlocking.error_auth_default')));
    setRedirecting(true);
    setProgress(100);
    leave('/unlock', 2000);
  }, [current, later, leave, navigate, t]);

  const picturePath = useCallback(async () => {
    const token = ++run.current;
    setPhase('deriving');
    setErrorText(null);
    setRedirecting(false);
    setPathStart(Date.now());
    setProgressDone(true);
    const fail = (error: unknown) => {
      loginAttempt.clear();
      setErrorText(t(getUnlockFlowErrorKey(error, 'unlocking.error_stego_default')));
      setRedirecting(true);
      setProgress(100);
      leave('/', 2000);
    };
    const id = loginAttempt.get();
    if (!id) {
      fail(null);
      return;
    }
    try {
      const answer = await finalizeLoginStegoAuth<{ success?: boolean }>(id);
      if (!current(token)) return;
      if (answer?.success !== true) {
        fail(null);
        return;
      }
      finished.current = true;
      setProgress(100);
      setWelcome(true);
      loginAttempt.clear();
      signInPicture.forget();
      later(() => navigate('/dashboard'), 1500);
    } catch (error) {
      if (!current(token)) return;
      if (isFido2PinRequired(error)) {
        setFido2PinNeeded(true);
        return;
      }
      fail(error);
    }
  }, [current, later, leave, navigate, t]);

  const resume = (pictures: boolean) => void (pictures ? picturePath() : pinPath());

  // The start, once per visit.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (!isDesktopShell()) {
      setErrorText(t('common.native_core_unavailable'));
      setRedirecting(true);
      leave('/unlock', 1500);
      return;
    }
    getAppState<{ pinVerified?: boolean; vaultUnlocked?: boolean }>()
      .then((state) => {
        if (!alive()) return;
        const pictures = state?.pinVerified === true && state?.vaultUnlocked !== true;
        setLoginPicturePath(pictures);
        resume(pictures);
      })
      .catch((error) => {
        if (!alive()) return;
        if (openSpecialScreen(error)) return;
        setErrorText(t(getUnlockFlowErrorKey(error, 'unlocking.error_flow_start')));
        setRedirecting(true);
        leave('/unlock', 2500);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the start runs once per visit
  }, []);

  // Paced progress.
  useEffect(() => {
    if (phase !== 'deriving' || fido2PinNeeded) return;
    if (progressDone) {
      setProgress(100);
      return;
    }
    const id = setInterval(() => setProgress(pacedProgress(Date.now() - pathStart)), PACE_TICK_MS);
    return () => clearInterval(id);
  }, [phase, fido2PinNeeded, progressDone, pathStart]);

  // The update screen asks once what is on offer.
  useEffect(() => {
    if (!updateScreen || updateInfo) return;
    checkForUpdates<UpdateInfo>()
      .then((info) => {
        if (alive()) setUpdateInfo(info ?? null);
      })
      .catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per opening, not again when the offer changes
  }, [updateScreen]);

  const confirmHardware = async () => {
    if (confirming || !fido2Pin) return;
    setConfirming(true);
    setErrorText(null);
    const id = loginAttempt.get();
    try {
      if (!id) {
        setErrorText(t('unlocking.error_hardware_failed'));
        return;
      }
      const ok = await confirmHardwareLoginFactor(id, fido2Pin);
      if (!alive()) return;
      if (ok !== true) {
        setErrorText(t('unlocking.error_hardware_failed'));
      } else {
        setFido2PinNeeded(false);
        resume(loginPicturePath);
      }
    } catch (error) {
      if (alive()) setErrorText(t(getUnlockFlowErrorKey(error, 'unlocking.error_hardware_failed')));
    } finally {
      if (alive()) {
        setFido2Pin('');
        setConfirming(false);
      }
    }
  };

  const submitWords = async () => {
    if (wordsBusy || !words.trim()) return;
    setWordsBusy(true);
    setErrorText(null);
    try {
      const ok = await unlockLoginWithRecoveryPhrase(words.trim());
      if (!alive()) return;
      if (ok !== true) {
        setErrorText(t('login_seal.unlock_error_wrong_phrase'));
      } else {
        setWordsOpen(false);
        setFido2PinNeeded(false);
        resume(loginPicturePath);
      }
    } catch (error) {
      if (alive()) setErrorText(t(getUnlockFlowErrorKey(error, 'login_seal.unlock_error')));
    } finally {
      if (alive()) {
        setWords('');
        setWordsBusy(false);
      }
    }
  };

  const install = async () => {
    if (installState !== 'idle') return;
    setInstallState('installing');
    setInstallStatus(t('unlocking.requires_update_checking'));
    try {
      let info = updateInfo;
      if (info?.status !== 'Available') {
        info = (await checkForUpdates<UpdateInfo>()) ?? null;
        if (!alive()) return;
        setUpdateInfo(info);
      }
      if (info?.status !== 'Available') {
        setInstallState('idle');
        if (info?.status === 'UpToDate') setInstallStatus(t('unlocking.requires_update_uptodate'));
        else if (info?.status === 'Error' && info.message) setInstallStatus(info.message);
        else setInstallStatus(t('unlocking.requires_update_error'));
        return;
      }
      setInstallStatus(`${t('unlocking.requires_update_installing')} (${info.version ?? ''})`);
      await downloadUpdate();
      if (!alive()) return;
      setInstallStatus(t('unlocking.requires_update_restarting'));
      setInstallState('restarting');
      await applyStagedUpdate();
    } catch (error) {
      if (!alive()) return;
      setInstallState('idle');
      setInstallStatus(t(installFailureKey(error)));
    }
  };

  if (updateScreen) {
    const offer = updateInfo?.status === 'Available' && updateInfo.newFingerprint ? updateInfo : null;
    return (
      <main className="vk-entry vk-entry--centered" data-page="unlocking" data-screen="update">
        <section className="vk-entry-card">
          <IconTile name="shieldAlert" color="amber" size={52} />
          <h2 className="vk-heading">{t('unlocking.requires_update_title')}</h2>
          <p className="vk-muted">{t('unlocking.requires_update_body')}</p>
          {offer ? (
            <div className="vk-box">
              <span className="vk-label">{t('unlocking.requires_update_offer_label')}</span>
              <strong>VornaKite {offer.version}</strong>
              <span className="vk-label">{t('unlocking.requires_update_fingerprint_label')}</span>
              <span className="vk-mono">
                {offer.currentFingerprint || '—'} → {offer.newFingerprint}
              </span>
            </div>
          ) : null}
          <p className="vk-muted">
            <Icon name="shield" color="em" size={14} /> {t('unlocking.requires_update_data')}
          </p>
          <button type="button" className="vk-button vk-button--primary" disabled={installState !== 'idle'} onClick={() => void install()}>
            {installState === 'installing'
              ? t('unlocking.requires_update_installing_cta')
              : installState === 'restarting'
                ? t('unlocking.requires_update_restarting_cta')
                : t('unlocking.requires_update_install_cta')}
          </button>
          {installStatus ? (
            <p className="vk-muted" role="status">
              {installStatus}
            </p>
          ) : null}
          <p className="vk-footnote">{t('unlocking.requires_update_hint')}</p>
        </section>
      </main>
    );
  }

  if (onlineScreen) {
    return (
      <main className="vk-entry vk-entry--centered" data-page="unlocking" data-screen="online">
        <section className="vk-entry-card">
          <IconTile name="lock" color="gold" size={52} />
          <h2 className="vk-heading">{t('unlocking.requires_online_title')}</h2>
          <p className="vk-muted">{t('unlocking.requires_online_body')}</p>
          <button
            type="button"
            className="vk-button vk-button--primary"
            onClick={() => {
              setOnlineScreen(false);
              void pinPath();
            }}
          >
            {t('unlocking.requires_online_retry')}
          </button>
          <p className="vk-error-line">{t('unlocking.requires_online_offline')}</p>
          <div className="vk-box">
            <span className="vk-label">{t('unlocking.requires_online_check_label')}</span>
            <strong>{t('unlocking.requires_online_stays_title')}</strong>
            <span className="vk-muted">{t('unlocking.requires_online_stays_detail')}</span>
            <strong>{t('unlocking.requires_online_out_title')}</strong>
            <span className="vk-muted">{t('unlocking.requires_online_out_detail')}</span>
            <strong>{t('unlocking.requires_online_in_title')}</strong>
            <span className="vk-muted">{t('unlocking.requires_online_in_detail')}</span>
          </div>
        </section>
      </main>
    );
  }

  const progressStep = Math.min(Math.floor(progress / 20), 4);
  const [stepKey, stepIcon] = STEPS[progressStep];
  const title = errorText
    ? t('unlocking.title_error')
    : welcome
      ? t('unlocking.title_welcome')
      : touchRequired
        ? t('unlocking.title_hardware')
        : t('unlocking.title_unlocking');
  const line = errorText ?? (touchRequired ? t('unlocking.step_hardware') : t(stepKey));
  const wordsOffered = (touchRequired || fido2PinNeeded) && phase === 'deriving';

  return (
    <main className="vk-entry vk-entry--centered" data-page="unlocking">
      <section className="vk-entry-card vk-saving">
        <Icon name={welcome ? 'checkCircle' : stepIcon} color={errorText ? 'rose' : 'em'} size={56} />
        <h2 className="vk-heading" data-testid="unlocking-title">
          {title}
        </h2>
        <p className={errorText ? 'vk-error-line' : 'vk-muted vk-mono'} role={errorText ? 'alert' : undefined} data-testid="unlocking-line">
          {stepCounter(progressStep)} {line}
        </p>
        {fido2PinNeeded ? (
          <form
            className="vk-field"
            onSubmit={(e) => {
              e.preventDefault();
              void confirmHardware();
            }}
          >
            <p className="vk-muted">{t('unlocking.hardware_pin_inline')}</p>
            <input
              className="vk-input"
              type="password"
              value={fido2Pin}
              placeholder={t('unlocking.hardware_pin_placeholder')}
              autoComplete="off"
              onChange={(e) => setFido2Pin(e.target.value)}
            />
            <button type="submit" className="vk-button vk-button--primary" disabled={confirming || !fido2Pin}>
              {confirming ? t('unlocking.btn_checking') : t('unlocking.btn_hardware_confirm')}
            </button>
          </form>
        ) : null}
        {wordsOffered && !wordsOpen ? (
          <button type="button" className="vk-link" onClick={() => setWordsOpen(true)}>
            {t('login_seal.unlock_link')}
          </button>
        ) : null}
        {wordsOffered && wordsOpen ? (
          <div className="vk-field">
            <p className="vk-muted">{t('login_seal.unlock_body')}</p>
            <TwelveWordGrid value={words} onChange={setWords} disabled={wordsBusy} autoFocus onSubmit={() => void submitWords()} />
            <button type="button" className="vk-button vk-button--primary" disabled={wordsBusy || !words.trim()} onClick={() => void submitWords()}>
              {wordsBusy ? t('unlocking.btn_checking') : t('login_seal.unlock_button')}
            </button>
            <button
              type="button"
              className="vk-link"
              onClick={() => {
                setWordsOpen(false);
                setWords('');
              }}
            >
              {t('login_seal.unlock_back_link')}
            </button>
          </div>
        ) : null}
        <FiveStepProgress progress={progress} failed={errorText !== null} />
        <p className="vk-footnote">
          {redirecting ? t('unlocking.notice_redirect') : touchRequired ? t('unlocking.notice_hardware_required') : t('unlocking.notice_delay')}
        </p>
        <ul className="vk-feature-list">
          <li className="vk-feature-row">
            <Icon name="shield" color="em" size={16} />
            <div>
              <strong>{t('unlocking.status_argon2_label')}</strong>
              <span className="vk-muted">{t('unlocking.status_argon2_value')}</span>
            </div>
          </li>
          <li className="vk-feature-row">
            <Icon name="devices" color="em" size={16} />
            <div>
              <strong>{t('unlocking.status_delay_label')}</strong>
              <span className="vk-muted">{t('unlocking.status_delay_value')}</span>
            </div>
          </li>
          <li className="vk-feature-row">
            <Icon name="alert" color="em" size={16} />
            <div>
              <strong>{t('unlocking.status_brute_label')}</strong>
              <span className="vk-muted">{t('unlocking.status_brute_value')}</span>
            </div>
          </li>
        </ul>
      </section>
    </main>
  );
}

