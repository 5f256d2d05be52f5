import { useEffect, useState } from 'react';
import { armLoginStegoHardwareSeal, getErrorCode, HW_HMAC_SECRET_UNSUPPORTED } from '../../api';
import { isDesktopShell } from '../../bridge';
import { useBackendEvent } from '../../frame/useBackendEvent';
import { useTranslation } from '../../i18n';
import { IconTile } from '../Icon';
import { Modal, ModalButton } from '../Modal';
import { FormError } from '../FormError';
import { toast } from '../notices';
import { useSetupScreenFlag } from '../recovery/useSetupScreenFlag';
import { armErrorKey } from './armErrors';

export interface ArmSealDialogProps {
  open: boolean;
  duringSetup?: boolean;
  onClose: () => void;
  onArmed: () => void;
}

function TouchListeners({ onRequired, onComplete }: { onRequired: () => void; onComplete: (payload: unknown) => void }) {
  useBackendEvent('hardware-touch-required', onRequired);
  useBackendEvent('hardware-touch-complete', onComplete);
  return null;
}

/** Registers a hardware key and seals the sign-in with it. */
export function ArmSealDialog({ open, duringSetup = false, onClose, onArmed }: ArmSealDialogProps) {
  const { t } = useTranslation();
  const [keyName, setKeyName] = useState('');
  const [fido2Pin, setFido2Pin] = useState('');
  const [phrase, setPhrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [unsupported, setUnsupported] = useState(false);
  const [touchNeeded, setTouchNeeded] = useState(false);
  const [touchCount, setTouchCount] = useState(0);
  useSetupScreenFlag(open);

  // Every opening starts empty, and closing forgets the PIN and the words.
  useEffect(() => {
    setKeyName('');
    setFido2Pin('');
    setPhrase('');
    setBusy(false);
    setDialogError(null);
    setUnsupported(false);
    setTouchNeeded(false);
    setTouchCount(0);
  }, [open]);

  const canArm = keyName.trim() !== '' && (duringSetup || phrase.trim() !== '') && !busy;

  const arm = async () => {
    if (!canArm) return;
    if (!isDesktopShell()) {
      setDialogError(t('common.native_core_unavailable'));
      return;
    }
    setBusy(true);
    setDialogError(null);
    setTouchCount(0);
    try {
      const args: { keyName: string; fido2Pin: string; recoveryPhrase?: string } = { keyName: keyName.trim(), fido2Pin };
      if (!duringSetup) args.recoveryPhrase = phrase.trim();
      const answer = await armLoginStegoHardwareSeal<{ keyName?: string }>(args);
      toast.success(t('login_seal.arm_success', { keyName: answer?.keyName ?? keyName.trim() }));
      onArmed();
    } catch (error) {
      if (getErrorCode(error) === HW_HMAC_SECRET_UNSUPPORTED) setUnsupported(true);
      else setDialogError(t(armErrorKey(error)));
    } finally {
      setBusy(false);
      setTouchNeeded(false);
    }
  };

  if (!open) return null;

  return (
    <Modal open={open} onClose={onClose} dismissable={false} icon="key" iconColor="blue" title={t('login_seal.arm_heading')}>
      <TouchListeners
        onRequired={() => setTouchNeeded(true)}
        onComplete={(payload) => {
          setTouchNeeded(false);
          if (payload === true) setTouchCount((n) => n + 1);
        }}
      />
      {unsupported ? (
        <div className="vk-field" data-testid="arm-unsupported">
          <IconTile name="alert" color="amber" size={44} />
          <strong>{t('login_seal.unsupported_heading')}</strong>
          <p className="vk-muted">{t('login_seal.unsupported_body')}</p>
          <ModalButton
            onClick={() => {
              setUnsupported(false);
              setDialogError(null);
              setFido2Pin('');
            }}
          >
            {t('login_seal.unsupported_button')}
          </ModalButton>
        </div>
      ) : (
        <form
          className="vk-field"
          onSubmit={(e) => {
            e.preventDefault();
            void arm();
          }}
        >
          <p className="vk-muted">{t('login_seal.arm_body')}</p>
          <FormError message={dialogError} className="vk-error-line" />
          <label className="vk-field">
            <span className="vk-label">{t('login_seal.arm_keyname_label')}</span>
            <input className="vk-input" value={keyName} maxLength={64} placeholder={t('login_seal.arm_keyname_placeholder')} onChange={(e) => setKeyName(e.target.value)} />
          </label>
          <label className="vk-field">
            <span className="vk-label">{t('login_seal.arm_pin_label')}</span>
            <input
              className="vk-input"
              type="password"
              value={fido2Pin}
              maxLength={63}
              autoComplete="off"
              placeholder={t('login_seal.arm_pin_placeholder')}
              onChange={(e) => setFido2Pin(e.target.value)}
            />
          </label>
          {!duringSetup ? (
            <label className="vk-field">
              <span className="vk-label">{t('login_seal.arm_phrase_label')}</span>
              <textarea
                className="vk-input vk-input--mono"
                rows={3}
                value={phrase}
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                spellCheck={false}
                placeholder={t('login_seal.arm_phrase_placeholder')}
                onChange={(e) => setPhrase(e.target.value)}
              />
              <span className="vk-footnote">{t('login_seal.arm_phrase_hint')}</span>
            </label>
          ) : null}
          <p className="vk-footnote">{t('login_seal.arm_anchor_note')}</p>
          {busy ? (
            <div className="vk-box" role="status">
              <span className={touchNeeded ? 'vk-note-line' : 'vk-muted'}>
                {touchNeeded ? t('login_seal.arm_touch_now') : t('login_seal.arm_touch_waiting')}
              </span>
              {touchCount > 0 ? <span className="vk-footnote">{t('login_seal.arm_touch_progress', { done: touchCount })}</span> : null}
            </div>
          ) : null}
          <button type="submit" className="vk-button vk-button--primary" disabled={!canArm}>
            {busy ? t('login_seal.arm_arming') : t('login_seal.arm_button')}
          </button>
        </form>
      )}
    </Modal>
  );
}
