import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { getErrorMessage, getTrustRootOptions, isDesktopShell, setPrimaryTrustRoot, setupPin, validateNewPinPolicy } from '../api';
import { Icon } from '../components/Icon';
import { FormError } from '../components/FormError';
import { toast } from '../components/notices';
import { BrandColumn } from '../components/setup/Brand';
import { PACE_TICK_MS, pacedProgress, stepCounter } from '../components/setup/pacing';
import { applyPadKey, PinDots, PinPad, type PadKey } from '../components/setup/PinPad';
import { FiveStepProgress } from '../components/setup/ProgressBar';
import { useTimers } from '../components/setup/useTimers';
import { useTranslation } from '../i18n';
import { pinReasonText } from '../components/setup/pinReasons';

type Step = 'anchor' | 'create' | 'confirm' | 'saving';

interface TrustRootOption {
  kind: string;
  label: string;
  available: boolean;
  reason?: string | null;
  isBeta?: boolean;
  selected?: boolean;
}

interface TrustRootAnswer {
  options: TrustRootOption[];
  recommendedKind?: string | null;
}

interface PinPolicy {
  valid: boolean;
  reason: string | null;
  minDigits: number;
  maxDigits: number;
}

const INITIAL_POLICY: PinPolicy = { valid: false, reason: null, minDigits: 6, maxDigits: 8 };

const SAVING_TEXTS: [string, string][] = [
  ['setup.saving_ark_init', 'key'],
  ['setup.saving_argon2', 'shield'],
  ['setup.saving_hw_anchor', 'fingerprint'],
  ['setup.saving_keys', 'scan'],
  ['setup.saving_complete', 'checkCircle'],
];

const STEP_TEXTS: Record<Step, [string, string]> = {
  anchor: ['setup.step_anchor_title', 'setup.step_anchor_subtitle'],
  create: ['setup.step_create_title', 'setup.step_create_subtitle'],
  confirm: ['setup.step_confirm_title', 'setup.step_confirm_subtitle'],
  saving: ['setup.step_saving_title', 'setup.step_saving_subtitle'],
};

function asPolicy(answer: unknown): PinPolicy {
  const a = (answer ?? {}) as Partial<PinPolicy>;
  return {
    valid: a.valid === true,
    reason: typeof a.reason === 'string' ? a.reason : null,
    minDigits: typeof a.minDigits === 'number' ? a.minDigits : 6,
    maxDigits: typeof a.maxDigits === 'number' ? a.maxDigits : 8,
  };
}

function chooseKind(answer: TrustRootAnswer | null): string | null {
  if (!answer) return null;
  const options = Array.isArray(answer.options) ? answer.options : [];
  return (
    options.find((o) => o.selected)?.kind ??
    answer.recommendedKind ??
    options.find((o) => o.available)?.kind ??
    null
  );
}

/** "/setup": trust root, a new PIN twice, then the slow binding of the keys. */
export function SetupPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { later, alive } = useTimers();
  const [mounted, setMounted] = useState(false);
  const [step, setStep] = useState<Step>('anchor');
  const [newPin, setNewPin] = useState('');
  const [confirmPin, setConfirmPin] = useState('');
  const [chosenPin, setChosenPin] = useState('');
  const [options, setOptions] = useState<TrustRootAnswer | null>(null);
  const [selectedKind, setSelectedKind] = useState<string | null>(null);
  const [optionsLoading, setOptionsLoading] = useState(false);
  const [pinPolicy, setPinPolicy] = useState<PinPolicy>(INITIAL_POLICY);
  const [message, setMessage] = useState('');
  const [shaking, setShaking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [progress, setProgress] = useState(0);
  const [progressStep, setProgressStep] = useState(0);
  const [done, setDone] = useState(false);
  const policySeq = useRef(0);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => setMounted(true), []);

  useEffect(() => {
    setOptionsLoading(true);
    getTrustRootOptions<TrustRootAnswer>()
      .then((answer) => {
        if (!alive()) return;
        setOptions(answer);
        setSelectedKind(chooseKind(answer));
      })
      .catch(() => {
        if (!alive()) return;
        setOptions(null);
        setSelectedKind(null);
      })
      .finally(() => {
        if (alive()) setOptionsLoading(false);
      });
  }, [alive]);

  // Live check of the new PIN; answers for an older text are dropped.
  useEffect(() => {
    if (step !== 'create') return;
    const seq = ++policySeq.current;
    if (!isDesktopShell()) {
      setPinPolicy({ ...INITIAL_POLICY, reason: 'common.native_core_unavailable' });
      return;
    }
    validateNewPinPolicy(newPin)
      .then((answer) => {
        if (alive() && seq === policySeq.current) setPinPolicy(asPolicy(answer));
      })
      .catch(() => {
        if (alive() && seq === policySeq.current) setPinPolicy({ ...INITIAL_POLICY, reason: 'setup.error_pin_policy' });
      });
  }, [newPin, step, alive]);

  // Paced progress while the keys are being bound.
  useEffect(() => {
    if (step !== 'saving') return;
    if (done) {
      setProgress(100);
      setProgressStep(4);
      return;
    }
    const start = Date.now();
    const id = setInterval(() => {
      const p = pacedProgress(Date.now() - start);
      setProgress(p);
      setProgressStep(Math.min(Math.floor(p / 20), 3));
    }, PACE_TICK_MS);
    return () => clearInterval(id);
  }, [step, done]);

  const clearEntry = useCallback(() => {
    if (step === 'create') setNewPin('');
    else if (step === 'confirm') setConfirmPin('');
  }, [step]);

  const showError = useCallback(
    (text: string) => {
      setShaking(true);
      later(() => setShaking(false), 600);
      setMessage(text);
      clearEntry();
      if (messageTimer.current) clearTimeout(messageTimer.current);
      messageTimer.current = later(() => setMessage(''), 2500);
    },
    [clearEntry, later],
  );

  const onKey = (key: PadKey) => {
    if (step === 'anchor' || step === 'saving' || saving) return;
    setMessage('');
    if (step === 'create') setNewPin((p) => applyPadKey(p, key));
    else setConfirmPin((p) => applyPadKey(p, key));
  };

  const optionList = Array.isArray(options?.options) ? options.options : [];
  const chosen = optionList.find((o) => o.kind === selectedKind) ?? null;

  const onMain = async () => {
    if (saving) return;
    if (!isDesktopShell()) {
      showError(t('common.native_core_unavailable'));
      return;
    }
    if (step === 'anchor') {
      if (!selectedKind) return showError(t('setup.error_select_anchor'));
      if (!chosen || !chosen.available) {
        return showError(chosen?.reason ? t(chosen.reason) : t('setup.error_option_unavailable'));
      }
      try {
        await setPrimaryTrustRoot(selectedKind);
        if (alive()) setStep('create');
      } catch (error) {
        if (alive()) showError(getErrorMessage(error, t('setup.error_anchor_set')));
      }
      return;
    }
    if (step === 'create') {
      let policy: PinPolicy;
      try {
        policy = asPolicy(await validateNewPinPolicy(newPin));
      } catch {
        if (alive()) showError(t('setup.error_pin_validation'));
        return;
      }
      if (!alive()) return;
      if (!policy.valid) {
        showError(policy.reason ? pinReasonText(t, policy.reason) : t('setup.error_pin_min_digits', { minDigits: policy.minDigits }));
        return;
      }
      setChosenPin(newPin);
      setStep('confirm');
      return;
    }
    if (step === 'confirm') {
      if (confirmPin !== chosenPin) return showError(t('setup.error_pins_mismatch'));
      setSaving(true);
      setProgress(0);
      setProgressStep(0);
      setDone(false);
      setStep('saving');
      try {
        await setupPin(chosenPin);
        if (!alive()) return;
        // The PIN is not needed any more; it does not stay in the page.
        setNewPin('');
        setConfirmPin('');
        setChosenPin('');
        setDone(true);
        setProgress(100);
        setProgressStep(4);
        later(() => {
          toast.success(t('setup.toast_pin_created'));
          navigate('/');
          setSaving(false);
        }, 2000);
      } catch (error) {
        if (!alive()) return;
        // This message stays until the next key press: an earlier message's clearing is cancelled.
        if (messageTimer.current) clearTimeout(messageTimer.current);
        setMessage(getErrorMessage(error, t('setup.error_save_pin')));
        toast.error(t('setup.error_save_pin'));
        setSaving(false);
        setConfirmPin('');
        setStep('confirm');
      }
    }
  };

  const onBack = () => {
    if (saving) return;
    setMessage('');
    if (step === 'confirm') {
      setConfirmPin('');
      setStep('create');
    } else if (step === 'create') {
      setNewPin('');
      setStep('anchor');
    }
  };

  if (!mounted) return null;

  const mainEnabled =
    !saving &&
    ((step === 'anchor' && chosen !== null && chosen.available) ||
      (step === 'create' && pinPolicy.valid) ||
      (step === 'confirm' && confirmPin.length >= pinPolicy.minDigits));
  const entry = step === 'create' ? newPin : confirmPin;
  const [titleKey, subtitleKey] = STEP_TEXTS[step];
  const stepIndex = step === 'anchor' ? 0 : step === 'create' ? 1 : 2;

  if (step === 'saving') {
    const [textKey, icon] = SAVING_TEXTS[progressStep];
    return (
      <main className="vk-entry vk-entry--centered" data-page="setup">
        <section className="vk-entry-card vk-saving">
          <Icon name={done ? 'checkCircle' : icon} color="em" size={56} />
          <h2 className="vk-heading">{done ? t('setup.toast_pin_created') : t(titleKey)}</h2>
          {done ? (
            <p className="vk-muted">{t('setup.vault_protected')}</p>
          ) : (
            <p className="vk-muted vk-mono">
              {stepCounter(progressStep)} {t(textKey)}
            </p>
          )}
          <FiveStepProgress progress={progress} />
          <p className="vk-footnote">{done ? t('setup.proceed_to_mobile') : t('setup.delay_intentional')}</p>
        </section>
      </main>
    );
  }

  return (
    <main className="vk-entry" data-page="setup">
      <BrandColumn
        tagline={t('setup.welcome')}
        extra={<span className="vk-pill">{t('setup.first_start')}</span>}
        features={[
          { icon: 'chip', title: t('setup.feature_hw_title'), desc: t('setup.feature_hw_desc') },
          { icon: 'lock', title: t('setup.feature_pin_title'), desc: t('setup.feature_pin_desc') },
          { icon: 'shield', title: t('setup.feature_brute_title'), desc: t('setup.feature_brute_desc') },
          { icon: 'cloudOff', title: t('setup.feature_local_title'), desc: t('setup.feature_local_desc') },
        ]}
      />
      <section className={`vk-entry-card${shaking ? ' vk-shake' : ''}`}>
        <ol className="vk-steps3">
          {[0, 1, 2].map((i) => (
            <li key={i} className={`vk-steps3-point${i < stepIndex ? ' vk-steps3-point--done' : i === stepIndex ? ' vk-steps3-point--on' : ''}`}>
              {i < stepIndex ? <Icon name="check" color="em" size={12} /> : i + 1}
            </li>
          ))}
        </ol>
        <h2 className="vk-heading">{t(titleKey)}</h2>
        {message ? (
          <FormError message={message} className="vk-error-line" />
        ) : (
          <p className="vk-muted">{t(subtitleKey)}</p>
        )}
        {step === 'anchor' ? (
          <div className="vk-anchor-list">
            <span className="vk-label">{t('setup.primary_anchor_label')}</span>
            {optionList.map((o) => (
              <button
                key={o.kind}
                type="button"
                className={`vk-anchor-option${o.kind === selectedKind ? ' vk-anchor-option--on' : ''}`}
                disabled={optionsLoading || !o.available}
                aria-pressed={o.kind === selectedKind}
                onClick={() => setSelectedKind(o.kind)}
              >
                <Icon name="chip" color={o.available ? 'em' : 'slate'} size={20} />
                <span className="vk-anchor-text">
                  <strong>{t(o.label)}</strong>
                  {o.reason ? <span className="vk-muted">{t(o.reason)}</span> : null}
                </span>
                <span className="vk-pill">{o.available ? t('common.available') : t('common.not_available')}</span>
              </button>
            ))}
            {!optionsLoading && options === null ? <p className="vk-error-line">{t('setup.anchors_load_failed')}</p> : null}
          </div>
        ) : (
          <>
            <PinDots count={entry.length} error={shaking} />
            <p className="vk-footnote">
              {t('setup.pin_digits_count', { current: entry.length, max: 8 })}
              {entry.length < pinPolicy.minDigits ? ` ${t('setup.pin_digits_min', { minDigits: pinPolicy.minDigits })}` : ''}
            </p>
            <PinPad onKey={onKey} disabled={saving} />
          </>
        )}
        <div className="vk-entry-buttons">
          {step !== 'anchor' ? (
            <button type="button" className="vk-button" disabled={saving} onClick={onBack}>
              {t('common.back')}
            </button>
          ) : null}
          <button type="button" className="vk-button vk-button--primary" disabled={!mainEnabled} onClick={() => void onMain()}>
            {step === 'confirm' ? t('setup.step_confirm_btn') : t('common.next')}
          </button>
        </div>
        {step !== 'anchor' ? <p className="vk-footnote">{t('setup.pin_stored_locally')}</p> : null}
      </section>
    </main>
  );
}
