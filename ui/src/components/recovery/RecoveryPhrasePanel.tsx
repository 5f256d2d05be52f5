import { useCallback, useEffect, useRef, useState } from 'react';
import {
  backupStatus,
  confirmLoginRecoverySetup,
  enrollLoginRecoveryPhrase,
  getErrorMessage,
  getRawErrorMessage,
  isNotAuthenticated,
  revealEnrolledRecoveryPhrase,
  rotateLoginRecoveryPhrase,
} from '../../api';
import { isDesktopShell } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Modal, ModalButton } from '../Modal';
import { FormError } from '../FormError';
import { SetupStepBar } from '../setup/SetupStepBar';
import { useSetupScreenFlag } from './useSetupScreenFlag';
import { checkAnswers, choosePositions, phraseWords } from './words';

export type PanelMode = 'enroll' | 'rotate' | 'verify-only';

export interface RecoveryPhrasePanelProps {
  open: boolean;
  onClose: () => void;
  onEnrolled: (result: { qrFactor: string }) => void;
  onBack?: () => void;
  onLocked?: () => void;
  mandatory?: boolean;
  mode?: PanelMode;
  onSwitchToRotate?: () => void;
}

interface PhraseAnswer {
  phrase?: string;
  qrFactor?: string;
}

const LOAD_FALLBACK: Record<PanelMode, string> = {
  rotate: 'backup_page.rotate_error',
  'verify-only': 'migration.verify_load_error',
  enroll: 'login_seal.enroll_error',
};

/** Shows, enrols or replaces the twelve words and checks that the user has copied them. */
export function RecoveryPhrasePanel({
  open,
  onClose,
  onEnrolled,
  onBack,
  onLocked,
  mandatory = false,
  mode = 'enroll',
  onSwitchToRotate,
}: RecoveryPhrasePanelProps) {
  const { t, locale } = useTranslation();
  const [phrase, setPhrase] = useState<string | null>(null);
  const [qrFactor, setQrFactor] = useState('');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sessionLost, setSessionLost] = useState(false);
  const [noSeal, setNoSeal] = useState(false);
  const [stage, setStage] = useState<'words' | 'verify'>(mode === 'verify-only' ? 'verify' : 'words');
  const [written, setWritten] = useState(false);
  const [positions, setPositions] = useState<number[]>([]);
  const [answers, setAnswers] = useState<Record<number, string>>({});
  const [marked, setMarked] = useState<number[]>([]);
  const [verifyError, setVerifyError] = useState<string | null>(null);
  const [failedChecks, setFailedChecks] = useState(0);
  const [finishing, setFinishing] = useState(false);
  // Showing words that are already enrolled needs the master password, asked before every reveal.
  const [askPassword, setAskPassword] = useState(mode === 'verify-only');
  const [password, setPassword] = useState('');
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const viaReveal = useRef(mode === 'verify-only');
  const session = useRef(0);
  const shown = useRef<string | null>(null);
  const loadRunning = useRef(false);
  useSetupScreenFlag(open);

  // Opening, or a change of mode while open, starts afresh; closing forgets the words. A second
  // run of the effect without a change (as the development build does) starts nothing new, so the
  // words are never enrolled twice.
  useEffect(() => {
    const key = `${open}:${mode}`;
    if (shown.current === key) return;
    shown.current = key;
    session.current += 1;
    loadRunning.current = false;
    setPhrase(null);
    setQrFactor('');
    setLoading(false);
    setError(null);
    setSessionLost(false);
    setNoSeal(false);
    setStage(mode === 'verify-only' ? 'verify' : 'words');
    setWritten(false);
    setPositions([]);
    setAnswers({});
    setMarked([]);
    setVerifyError(null);
    setFailedChecks(0);
    setFinishing(false);
    setAskPassword(mode === 'verify-only');
    setPassword('');
    setPasswordError(null);
    viaReveal.current = mode === 'verify-only';
  }, [open, mode]);

  const accept = useCallback(
    (answer: PhraseAnswer) => {
      const text = typeof answer?.phrase === 'string' ? answer.phrase : '';
      setPhrase(text);
      setQrFactor(typeof answer?.qrFactor === 'string' ? answer.qrFactor : '');
      if (mode === 'verify-only') setPositions(choosePositions(phraseWords(text).length));
    },
    [mode],
  );

  const fail = useCallback(
    (e: unknown) => {
      if (!isDesktopShell()) setError(t('common.native_core_unavailable'));
      else if (isNotAuthenticated(e)) {
        setSessionLost(true);
        setError(t('login_seal.enroll_error_locked'));
      } else if (getRawErrorMessage(e).includes('SEAL_SECRET_NOT_IN_SESSION')) {
        setNoSeal(true);
        setError(t('backup_page.rotate_error_no_seal'));
      } else setError(getErrorMessage(e, t(LOAD_FALLBACK[mode])));
    },
    [mode, t],
  );

  const load = useCallback(async () => {
    if (loadRunning.current) return;
    if (mode === 'verify-only') {
      // Nothing is shown in this mode before the master password is given.
      viaReveal.current = true;
      setAskPassword(true);
      return;
    }
    loadRunning.current = true;
    const mine = session.current;
    setLoading(true);
    setError(null);
    try {
      if (!isDesktopShell()) throw new Error('native');
      let answer: PhraseAnswer;
      if (mode === 'rotate') answer = await rotateLoginRecoveryPhrase<PhraseAnswer>(locale);
      else {
        let enrolled = false;
        try {
          enrolled = (await backupStatus<{ recoveryPhraseEnrolled?: boolean }>())?.recoveryPhraseEnrolled === true;
        } catch {
          enrolled = false;
        }
        if (mine !== session.current) return;
        if (enrolled) {
          // The same words again: only after the master password.
          viaReveal.current = true;
          setAskPassword(true);
          return;
        }
        answer = await enrollLoginRecoveryPhrase<PhraseAnswer>(locale);
      }
      if (mine !== session.current) return;
      accept(answer);
    } catch (e) {
      if (mine !== session.current) return;
      fail(e);
    } finally {
      if (mine === session.current) {
        loadRunning.current = false;
        setLoading(false);
      }
    }
  }, [mode, locale, accept, fail]);

  const reveal = useCallback(
    async (secret: string) => {
      if (loadRunning.current || secret === '') return;
      loadRunning.current = true;
      const mine = session.current;
      // The field is emptied with every attempt; the password stays in state no longer than this.
      setPassword('');
      setPasswordError(null);
      setLoading(true);
      setError(null);
      try {
        if (!isDesktopShell()) throw new Error('native');
        const answer = await revealEnrolledRecoveryPhrase<PhraseAnswer>(locale, secret);
        if (mine !== session.current) return;
        setAskPassword(false);
        accept(answer);
      } catch (e) {
        if (mine !== session.current) return;
        if (isDesktopShell() && getRawErrorMessage(e).includes('CURRENT_PASSWORD_INVALID')) {
          setPasswordError(t('backup_page.reveal_password_wrong'));
          return;
        }
        setAskPassword(false);
        fail(e);
      } finally {
        if (mine === session.current) {
          loadRunning.current = false;
          setLoading(false);
        }
      }
    },
    [locale, accept, fail, t],
  );

  const retry = () => {
    if (!viaReveal.current) {
      void load();
      return;
    }
    setError(null);
    setAskPassword(true);
  };

  useEffect(() => {
    if (open && phrase === null && !loading && error === null && !askPassword) void load();
  }, [open, phrase, loading, error, askPassword, load]);

  if (!open) return null;

  const words = phrase ? phraseWords(phrase) : [];
  const inCheck = stage === 'verify';
  const verifyOnly = mode === 'verify-only';
  const relogin = () => (onLocked ?? onClose)();

  const goVerify = () => {
    setPositions((prev) => choosePositions(words.length, prev));
    setAnswers({});
    setMarked([]);
    setVerifyError(null);
    setStage('verify');
  };

  const confirm = async () => {
    if (finishing) return;
    const { empty, wrong } = checkAnswers(words, positions, answers);
    if (empty.length || wrong.length) {
      setMarked([...empty, ...wrong].sort((a, b) => a - b));
      setVerifyError(t(wrong.length ? 'login_seal.verify_error_wrong' : 'login_seal.verify_error_empty'));
      if (verifyOnly) setFailedChecks((n) => n + 1);
      return;
    }
    setMarked([]);
    setVerifyError(null);
    if (mode !== 'rotate') {
      onEnrolled({ qrFactor });
      return;
    }
    const mine = session.current;
    setFinishing(true);
    try {
      await confirmLoginRecoverySetup();
      if (mine === session.current) onEnrolled({ qrFactor });
    } catch (e) {
      if (mine !== session.current) return;
      setFinishing(false);
      if (isNotAuthenticated(e)) {
        relogin();
        return;
      }
      setVerifyError(getErrorMessage(e, t('backup_page.rotate_error')));
    }
  };

  let body;
  if (finishing) {
    body = <p className="vk-muted" role="status">{t('login_seal.finishing')}</p>;
  } else if (loading) {
    body = (
      <p className="vk-muted" role="status">
        {viaReveal.current ? t('common.please_wait') : t('login_seal.enroll_generating')}
      </p>
    );
  } else if (askPassword && phrase === null) {
    const label = t('backup_page.reveal_password_label');
    body = (
      <form
        className="vk-field"
        data-testid="reveal-password"
        onSubmit={(e) => {
          e.preventDefault();
          void reveal(password);
        }}
      >
        <p className="vk-muted">{t('backup_page.reveal_password_hint')}</p>
        <label className="vk-field">
          <span className="vk-label">{label}</span>
          <input
            className="vk-input"
            type="password"
            aria-label={label}
            value={password}
            autoComplete="off"
            autoFocus
            onChange={(e) => {
              setPassword(e.target.value);
              setPasswordError(null);
            }}
          />
        </label>
        <FormError message={passwordError} className="vk-error-line" />
        <div className="vk-entry-buttons">
          {onBack ? <ModalButton onClick={onBack}>{verifyOnly ? t('common.back') : t('login_seal.enroll_back')}</ModalButton> : null}
          <ModalButton primary disabled={password === ''} onClick={() => void reveal(password)}>
            {t('backup_page.reveal_password_submit')}
          </ModalButton>
        </div>
      </form>
    );
  } else if (error !== null && phrase === null) {
    body = (
      <div className="vk-field">
        {verifyOnly && onSwitchToRotate && !sessionLost && !noSeal ? (
          <>
            <p className="vk-muted">{t('migration.verify_load_hint')}</p>
            <ModalButton onClick={onSwitchToRotate}>{t('migration.verify_load_cta')}</ModalButton>
          </>
        ) : null}
        <div className="vk-entry-buttons">
          {onBack ? <ModalButton onClick={onBack}>{verifyOnly ? t('common.back') : t('login_seal.enroll_back')}</ModalButton> : null}
          <ModalButton primary onClick={sessionLost || noSeal ? relogin : retry}>
            {sessionLost ? t('login_seal.enroll_relogin') : noSeal ? t('common.close') : t('common.retry')}
          </ModalButton>
        </div>
      </div>
    );
  } else if (!inCheck) {
    body = (
      <div className="vk-field">
        <div className="vk-phrase-cells" data-testid="phrase-cells">
          {words.map((w, i) => (
            <span key={i} className="vk-phrase-cell">
              <span className="vk-muted">{i + 1}</span>
              <span>{w}</span>
            </span>
          ))}
        </div>
        <label className="vk-ort-line">
          <input type="checkbox" checked={written} onChange={(e) => setWritten(e.target.checked)} />
          {t('login_seal.enroll_checkbox')}
        </label>
        <div className="vk-entry-buttons">
          {onBack ? <ModalButton onClick={onBack}>{t('login_seal.enroll_back')}</ModalButton> : null}
          <ModalButton primary disabled={!written} onClick={goVerify}>
            {t('login_seal.enroll_continue')}
          </ModalButton>
        </div>
      </div>
    );
  } else {
    body = (
      <div className="vk-field">
        {positions.map((p) => {
          const label = t('login_seal.verify_slot_label', { n: p });
          return (
            <label key={p} className="vk-word-slot">
              <span>{label}</span>
              <input
                className={`vk-input vk-input--mono${marked.includes(p) ? ' vk-input--wrong' : ''}`}
                aria-label={label}
                value={answers[p] ?? ''}
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                spellCheck={false}
                onChange={(e) => {
                  const v = e.target.value;
                  setAnswers((a) => ({ ...a, [p]: v }));
                  setMarked((m) => m.filter((x) => x !== p));
                  setVerifyError(null);
                }}
              />
            </label>
          );
        })}
        <FormError message={verifyError} className="vk-error-line" />
        {verifyOnly && failedChecks >= 3 ? (
          <div className="vk-warn-box">
            <span>{t('migration.verify_failed_hint')}</span>
            {onSwitchToRotate ? <ModalButton onClick={onSwitchToRotate}>{t('migration.verify_failed_cta')}</ModalButton> : null}
          </div>
        ) : null}
        {!verifyOnly ? <p className="vk-footnote">{t('login_seal.verify_reshow_note')}</p> : null}
        <div className="vk-entry-buttons">
          {verifyOnly ? (
            onBack ? <ModalButton onClick={onBack}>{t('common.back')}</ModalButton> : null
          ) : (
            <ModalButton
              onClick={() => {
                setWritten(false);
                setStage('words');
              }}
            >
              {t('login_seal.verify_show_again')}
            </ModalButton>
          )}
          <ModalButton primary onClick={() => void confirm()}>
            {t('login_seal.verify_confirm')}
          </ModalButton>
        </div>
      </div>
    );
  }

  return (
    <Modal
      open={open}
      onClose={mandatory ? undefined : onClose}
      dismissable={false}
      maxWidth={520}
      icon={inCheck ? 'checkCircle' : 'shield'}
      iconColor="em"
      title={inCheck ? t('login_seal.verify_heading') : t('login_seal.enroll_heading')}
      subtitle={inCheck ? t('login_seal.verify_sub') : t('login_seal.enroll_sub')}
    >
      <div className="vk-field" data-testid="recovery-panel" data-stage={stage}>
        {!verifyOnly ? <SetupStepBar step={inCheck ? 3 : 2} /> : null}
        <div className="vk-warn-box">
          <strong>{inCheck ? t('login_seal.verify_warn_title') : t('login_seal.enroll_warn_title')}</strong>
          <span>{inCheck ? t('login_seal.verify_warn_body') : t('login_seal.enroll_warn_body')}</span>
        </div>
        {phrase === null && !loading ? <FormError message={error} className="vk-error-line" /> : null}
        {body}
      </div>
    </Modal>
  );
}
