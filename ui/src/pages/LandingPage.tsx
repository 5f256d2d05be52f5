import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  analyzeCarrier,
  confirmLoginRecoverySetup,
  createLoginStego,
  finalizeLoginStegoAuth,
  getCreateLoginStegoErrorKey,
  getErrorMessage,
  getVaultStatus,
  isInvalidPassword,
  isPinVerificationRequired,
  prepareLoginStegoAuth,
  setCreationInProgress,
  validateMasterPasswordPolicy,
} from '../api';
import { isDesktopShell, openDialog } from '../bridge';
import { AdoptDialog, fileNameOf } from '../components/AdoptDialog';
import { Icon } from '../components/Icon';
import { FormError } from '../components/FormError';
import { Modal, ModalButton } from '../components/Modal';
import { toast } from '../components/notices';
import { CreationPanel } from '../components/recovery/CreationPanel';
import { RecoveryPhrasePanel } from '../components/recovery/RecoveryPhrasePanel';
import { RecoverySetupIntro } from '../components/recovery/RecoverySetupIntro';
import { RescueFileDialog } from '../components/recovery/RescueFileDialog';
import { useSetupScreenFlag } from '../components/recovery/useSetupScreenFlag';
import { ArmSealDialog } from '../components/seal/ArmSealDialog';
import { BrandColumn } from '../components/setup/Brand';
import { useTimers } from '../components/setup/useTimers';
import { forgetSignIn, loginAttempt, signInPicture } from '../frame/loginAttempt';
import { useTranslation } from '../i18n';

type Tab = 'login' | 'create';
type PayloadKind = 'none' | 'loginStego' | 'vaultStego';
type ChainStep = 'none' | 'intro' | 'phrase' | 'ort' | 'offer' | 'arm';

interface Policy {
  valid: boolean;
  reason: string | null;
  minLength: number;
}

const INITIAL_POLICY: Policy = { valid: false, reason: null, minLength: 8 };

function SealOfferDialog({ open, onActivate, onLater }: { open: boolean; onActivate: () => void; onLater: () => void }) {
  const { t } = useTranslation();
  useSetupScreenFlag(open);
  return (
    <Modal
      open={open}
      dismissable={false}
      icon="key"
      iconColor="blue"
      title={t('login_seal.offer_heading')}
      subtitle={t('login_seal.offer_sub')}
      footer={
        <>
          <ModalButton onClick={onLater}>{t('login_seal.offer_later')}</ModalButton>
          <ModalButton primary icon="key" onClick={onActivate}>
            {t('login_seal.offer_activate')}
          </ModalButton>
        </>
      }
    >
      <div className="vk-field" data-testid="seal-offer">
        <span className="vk-pill vk-pill--ok">
          <Icon name="check" color="em" size={12} /> {t('login_seal.gate_phrase_secured')}
        </span>
        <div className="vk-box">
          <strong>{t('login_seal.offer_row_title')}</strong>
          <span className="vk-muted">{t('login_seal.offer_row_body')}</span>
        </div>
      </div>
    </Modal>
  );
}

/** "/": sign in with a login picture and the master password, or create a login picture. */
export function LandingPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { alive } = useTimers();
  const [mounted, setMounted] = useState(false);
  const [tab, setTab] = useState<Tab>('login');
  const [fileName, setFileName] = useState('');
  const [carrierPath, setCarrierPath] = useState('');
  const [password, setPassword] = useState('');
  const [confirmPassword, setConfirmPassword] = useState('');
  const [showPasswords, setShowPasswords] = useState(false);
  const [payloadKind, setPayloadKind] = useState<PayloadKind>('none');
  const [analyzing, setAnalyzing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [inlineError, setInlineError] = useState<string | null>(null);
  const [policy, setPolicy] = useState<Policy>(INITIAL_POLICY);
  const [createFlowStarted, setCreateFlowStarted] = useState(false);
  const [chainStep, setChainStep] = useState<ChainStep>('none');
  const [pickBlocked, setPickBlocked] = useState(false);
  const [adoptOpen, setAdoptOpen] = useState(false);
  const policySeq = useRef(0);

  const hasData = payloadKind !== 'none';
  const isLogin = payloadKind === 'loginStego';
  const isVault = payloadKind === 'vaultStego';
  const canCreate = carrierPath !== '' && password === confirmPassword && policy.valid && !hasData;
  const canSignIn = carrierPath !== '' && policy.valid && !analyzing && !isVault;

  useEffect(() => {
    setMounted(true);
    const again = signInPicture.recall();
    if (again) {
      setTab('login');
      setCarrierPath(again.path);
      setFileName(fileNameOf(again.path));
      setPayloadKind(again.kind);
    }
    getVaultStatus<{ isUnlocked?: boolean }>()
      .then((s) => {
        if (alive() && s?.isUnlocked === true) {
          forgetSignIn();
          navigate('/dashboard');
        }
      })
      .catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, on arrival
  }, []);

  // Policy check on every change of the password; older answers are dropped.
  useEffect(() => {
    const seq = ++policySeq.current;
    validateMasterPasswordPolicy<Partial<Policy>>(password)
      .then((answer) => {
        if (!alive() || seq !== policySeq.current) return;
        setPolicy({
          valid: answer?.valid === true,
          reason: typeof answer?.reason === 'string' ? answer.reason : null,
          minLength: typeof answer?.minLength === 'number' ? answer.minLength : 8,
        });
      })
      .catch(() => {
        if (alive() && seq === policySeq.current) setPolicy({ valid: false, reason: 'landing.password_check_failed', minLength: 8 });
      });
  }, [password, alive]);

  // The creation signal, while a creation and its chain are under way.
  const creating = createFlowStarted || chainStep !== 'none';
  useEffect(() => {
    if (!creating || !isDesktopShell()) return;
    setCreationInProgress(true).catch(() => {});
    return () => {
      setCreationInProgress(false).catch(() => {});
    };
  }, [creating]);

  const needShell = () => {
    if (isDesktopShell()) return false;
    toast.error(t('common.native_core_unavailable'));
    return true;
  };

  const browse = async (from: Tab) => {
    setTab(from);
    if (from === 'create') setCreateFlowStarted(true);
    if (needShell()) return;
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({
        title: t('landing.dialog_select_carrier'),
        multiple: false,
        filters: [{ name: t('landing.dialog_filter'), extensions: ['png'] }],
      });
    } catch {
      toast.error(t('landing.error_file_dialog'));
      return;
    }
    const path = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    if (!path || !alive()) return;
    signInPicture.forget();
    setCarrierPath(path);
    setFileName(fileNameOf(path));
    setInlineError(null);
    setPayloadKind('none');
    setPickBlocked(false);
    setAnalyzing(true);
    try {
      const answer = await analyzeCarrier<{ existingPayloadKind?: string }>(path);
      if (!alive()) return;
      const kind: PayloadKind =
        answer?.existingPayloadKind === 'loginStego' || answer?.existingPayloadKind === 'vaultStego' ? answer.existingPayloadKind : 'none';
      setPayloadKind(kind);
      if (kind === 'loginStego') {
        setTab('login');
        toast.info(t('landing.toast_login_stego_detected'));
      } else if (kind === 'vaultStego') {
        toast.warning(t('landing.toast_vault_detected_title'), { description: t('landing.toast_vault_detected_desc') });
      } else if (from === 'login') {
        toast.warning(t('landing.toast_no_login_stego'));
      }
    } catch (error) {
      if (!alive()) return;
      setPayloadKind('none');
      if (from === 'login') toast.warning(t('landing.toast_no_login_stego'));
      else toast.error(t(getCreateLoginStegoErrorKey(error, 'landing.error_analyze_file')));
    } finally {
      if (alive()) setAnalyzing(false);
    }
  };

  const create = async () => {
    if (!carrierPath || !password || busy) return;
    if (hasData) {
      toast.error(t(isLogin ? 'landing.error_file_has_stego' : 'landing.error_file_has_vault'));
      setPickBlocked(true);
      if (isLogin) setTab('login');
      return;
    }
    if (needShell()) return;
    setBusy(true);
    setInlineError(null);
    try {
      await createLoginStego({ inputCarrier: carrierPath, outputCarrier: carrierPath, password });
      if (!alive()) return;
      toast.success(t('landing.toast_login_stego_created'));
      setPassword('');
      setConfirmPassword('');
      setChainStep('intro');
    } catch (error) {
      if (!alive()) return;
      const text = t(getCreateLoginStegoErrorKey(error, 'landing.error_create_stego'));
      setInlineError(text);
      toast.error(text);
    } finally {
      if (alive()) setBusy(false);
    }
  };

  const signIn = async () => {
    if (!carrierPath || !password || busy) return;
    if (isVault) {
      toast.error(t('landing.error_vault_no_stego'));
      return;
    }
    if (needShell()) return;
    setBusy(true);
    setInlineError(null);
    try {
      const answer = await prepareLoginStegoAuth<{ authAttemptId?: string; hardwareRequired?: boolean }>({ carrierPath, password });
      if (!alive()) return;
      const id = answer?.authAttemptId ?? '';
      if (answer?.hardwareRequired === true) {
        loginAttempt.set(id);
        setPassword('');
        toast.info(t('landing.toast_additional_confirm'));
        navigate('/unlocking');
        return;
      }
      await finalizeLoginStegoAuth(id);
      signInPicture.forget();
      if (!alive()) return;
      setPassword('');
      toast.success(t('landing.toast_login_stego_unlocked'));
      navigate('/dashboard');
    } catch (error) {
      if (!alive()) return;
      if (isInvalidPassword(error) || isPinVerificationRequired(error)) {
        signInPicture.remember({ path: carrierPath, kind: payloadKind });
        toast.error(t('landing.error_wrong_password'));
        navigate('/unlock', { replace: true });
        return;
      }
      const text = getErrorMessage(error, t('landing.error_wrong_password'));
      setInlineError(text);
      toast.error(text);
    } finally {
      if (alive()) setBusy(false);
    }
  };

  const endChain = () => {
    setChainStep('none');
    setCreateFlowStarted(false);
    navigate('/dashboard');
  };

  const chooseTab = (next: Tab) => {
    setTab(next);
    setInlineError(null);
  };

  if (!mounted) return null;

  const passwordType = showPasswords ? 'text' : 'password';
  const errorLine = <FormError message={inlineError} className="vk-error-line" />;
  const adoptLink = (
    <button type="button" className="vk-link" onClick={() => setAdoptOpen(true)}>
      {t('adopt.entry_link')}
    </button>
  );
  const showToggle = (key: string) => (
    <label className="vk-ort-line">
      <input type="checkbox" checked={showPasswords} onChange={(e) => setShowPasswords(e.target.checked)} />
      <Icon name={showPasswords ? 'eyeOff' : 'eye'} color="slate" size={14} />
      {t(key)}
    </label>
  );
  const fileRow = (from: Tab) => (
    <div className="vk-ort-line">
      <Icon name="image" color="slate" size={16} />
      <span className="vk-mono">{fileName || t('landing.no_file_selected')}</span>
      <button type="button" className="vk-button" disabled={analyzing || busy} onClick={() => void browse(from)}>
        {analyzing ? t('common.loading') : t('landing.browse')}
      </button>
    </div>
  );
  const onPasswordKey = (e: { key: string; preventDefault: () => void }) => {
    if (e.key === 'Enter' && canSignIn && !busy) {
      e.preventDefault();
      void signIn();
    }
  };

  let content: ReactNode;
  if (isLogin && fileName) {
    content = (
      <main className="vk-entry vk-entry--centered" data-page="landing" data-layout="login-found">
        <section className="vk-entry-card">
          <Icon name="checkCircle" color="em" size={64} />
          <h1 className="vk-heading">{t('landing.login_found_title')}</h1>
          <p className="vk-muted">{t('landing.login_found_subtitle')}</p>
          <span className="vk-ort-line">
            <Icon name="image" color="em" size={16} />
            <span className="vk-mono">{fileName}</span>
          </span>
          <div className="vk-warn-box">
            <strong>{t('landing.login_found_no_overwrite_title')}</strong>
            <span>{t('landing.login_found_no_overwrite')}</span>
          </div>
          <h2 className="vk-heading">{t('landing.login_unlock_title')}</h2>
          <p className="vk-muted">{t('landing.login_unlock_subtitle')}</p>
          {errorLine}
          <label className="vk-field">
            <span className="vk-label">{t('landing.login_password_label')}</span>
            <input
              className="vk-input"
              type={passwordType}
              value={password}
              placeholder="••••••••"
              autoComplete="off"
              autoFocus
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={onPasswordKey}
            />
          </label>
          {showToggle('landing.login_show_passwords')}
          <button type="button" className="vk-button vk-button--primary" disabled={!policy.valid || busy || analyzing} onClick={() => void signIn()}>
            {busy ? t('landing.login_unlocking') : t('landing.login_unlock_btn')}
          </button>
          {adoptLink}
          <button
            type="button"
            className="vk-link"
            onClick={() => {
              signInPicture.forget();
              setFileName('');
              setCarrierPath('');
              setPayloadKind('none');
              setPassword('');
              setInlineError(null);
              setAdoptOpen(false);
            }}
          >
            {t('landing.login_select_different')}
          </button>
        </section>
      </main>
    );
  } else {
    let form: ReactNode;
    if (tab === 'create' && busy) {
      form = <CreationPanel fileName={fileName} />;
    } else if (tab === 'create') {
      form = (
        <div className="vk-field">
          <span className="vk-label">{t('landing.create_select_carrier')}</span>
          <span className="vk-footnote">{t('landing.create_carrier_hint')}</span>
          <span className="vk-footnote">{t('landing.create_carrier_no_overwrite')}</span>
          {fileRow('create')}
          {analyzing ? <p className="vk-muted">{t('landing.create_analyzing')}</p> : null}
          {hasData && !analyzing ? (
            <p className="vk-error-line">
              {isLogin ? t(pickBlocked ? 'landing.create_blocked_stego' : 'landing.error_file_has_stego') : t('landing.create_blocked_vault')}
            </p>
          ) : null}
          <label className="vk-field">
            <span className="vk-label">
              {t('landing.create_master_password')} {policy.valid && !hasData ? <Icon name="check" color="em" size={12} /> : null}
            </span>
            {isVault ? <span className="vk-error-line">{t('landing.error_vault_no_stego')}</span> : null}
            <input
              className="vk-input"
              type={passwordType}
              value={password}
              placeholder={t('landing.create_password_placeholder')}
              disabled={analyzing || hasData}
              autoComplete="off"
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <label className="vk-field">
            <span className="vk-label">
              {t('landing.create_confirm_password')}{' '}
              {confirmPassword ? <Icon name={confirmPassword === password ? 'check' : 'x'} color={confirmPassword === password ? 'em' : 'rose'} size={12} /> : null}
            </span>
            <input
              className="vk-input"
              type={passwordType}
              value={confirmPassword}
              placeholder={t('landing.create_confirm_placeholder')}
              disabled={analyzing || hasData}
              autoComplete="off"
              onChange={(e) => setConfirmPassword(e.target.value)}
            />
          </label>
          {showToggle('landing.create_show_passwords')}
          <button type="button" className="vk-button vk-button--primary" disabled={!canCreate || busy || analyzing || hasData} onClick={() => void create()}>
            {busy
              ? t('landing.create_btn_creating')
              : analyzing
                ? t('common.loading')
                : hasData
                  ? t('landing.create_btn_has_data')
                  : t('landing.create_btn_default')}
          </button>
        </div>
      );
    } else {
      form = (
        <div className="vk-field">
          <span className="vk-label">{t('landing.signin_select_file')}</span>
          <span className="vk-footnote">{t('landing.signin_file_hint')}</span>
          {fileRow('login')}
          <label className="vk-field">
            <span className="vk-label">{t('landing.signin_master_password')}</span>
            {isVault ? <span className="vk-error-line">{t('landing.error_vault_no_stego')}</span> : null}
            <input
              className="vk-input"
              type={passwordType}
              value={password}
              placeholder={t('landing.signin_password_placeholder')}
              disabled={analyzing}
              autoComplete="off"
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={onPasswordKey}
            />
          </label>
          {showToggle('landing.signin_show_password')}
          <button type="button" className="vk-button vk-button--primary" disabled={!canSignIn || busy || analyzing} onClick={() => void signIn()}>
            {busy ? t('landing.signin_btn_opening') : analyzing ? t('common.loading') : t('landing.signin_btn_default')}
          </button>
          {adoptLink}
        </div>
      );
    }
    content = (
      <main className="vk-entry" data-page="landing" data-layout="main">
        <BrandColumn
          tagline={t('landing.subtitle')}
          features={[
            { icon: 'lock', title: t('landing.feature_encryption_title'), desc: t('landing.feature_encryption_desc') },
            { icon: 'image', title: t('landing.feature_stego_title'), desc: t('landing.feature_stego_desc') },
            { icon: 'fingerprint', title: t('landing.feature_auth_title'), desc: t('landing.feature_auth_desc') },
            { icon: 'cloudOff', title: t('landing.feature_local_title'), desc: t('landing.feature_local_desc') },
          ]}
        />
        <section className="vk-entry-card">
          <div className="vk-tabs" role="tablist">
            {(['login', 'create'] as const).map((name) => (
              <button
                key={name}
                type="button"
                role="tab"
                aria-selected={tab === name}
                className={`vk-tab${tab === name ? ' vk-tab--on' : ''}`}
                disabled={analyzing}
                onClick={() => chooseTab(name)}
              >
                {t(name === 'login' ? 'landing.tab_sign_in' : 'landing.tab_create')}
              </button>
            ))}
          </div>
          {errorLine}
          {form}
        </section>
      </main>
    );
  }

  return (
    <>
      {content}
      <AdoptDialog
        open={adoptOpen}
        onClose={() => setAdoptOpen(false)}
        onAdopted={(path) => {
          setAdoptOpen(false);
          setCarrierPath(path);
          setFileName(fileNameOf(path));
          setTab('login');
          toast.success(t('adopt.success_toast'));
        }}
      />
      <RecoverySetupIntro open={chainStep === 'intro'} onContinue={() => setChainStep('phrase')} />
      <RecoveryPhrasePanel
        open={chainStep === 'phrase'}
        mode="enroll"
        mandatory
        onClose={() => {}}
        onBack={() => setChainStep('intro')}
        onLocked={() => setChainStep('none')}
        onEnrolled={() => setChainStep('ort')}
      />
      <RescueFileDialog
        open={chainStep === 'ort'}
        onBack={() => setChainStep('phrase')}
        onDone={() => {
          confirmLoginRecoverySetup().catch(() => {});
          setChainStep('offer');
        }}
      />
      <SealOfferDialog open={chainStep === 'offer'} onActivate={() => setChainStep('arm')} onLater={endChain} />
      <ArmSealDialog open={chainStep === 'arm'} duringSetup onClose={() => setChainStep('offer')} onArmed={endChain} />
    </>
  );
}
