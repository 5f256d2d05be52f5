import { useState } from 'react';
import { adoptLoginCarrierHere, getErrorMessage, isRequiresOnline, readBackupFileBase64 } from '../api';
import { isDesktopShell, openDialog } from '../bridge';
import { useTranslation } from '../i18n';
import { Modal, ModalButton } from './Modal';
import { FormError } from './FormError';
import { TwelveWordGrid } from './TwelveWordGrid';

/** The last segment of a path, split at "/" and "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

const single = (value: string | string[] | null) => (Array.isArray(value) ? (value[0] ?? null) : value);

/** Brings a login picture from a lost computer onto this one. */
export function AdoptDialog({ open, onClose, onAdopted }: { open: boolean; onClose: () => void; onAdopted: (path: string) => void }) {
  const { t } = useTranslation();
  const [picturePath, setPicturePath] = useState('');
  const [backupBase64, setBackupBase64] = useState('');
  const [backupFileName, setBackupFileName] = useState('');
  const [phrase, setPhrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);

  if (!open) return null;
  const canAdopt = picturePath !== '' && backupBase64 !== '' && phrase.trim() !== '' && !busy;

  const pickPicture = async () => {
    setDialogError(null);
    try {
      const chosen = single(await openDialog({ title: t('adopt.pick_picture_title'), multiple: false, filters: [{ name: 'PNG', extensions: ['png'] }] }));
      if (chosen) setPicturePath(chosen);
    } catch {
      setDialogError(t('landing.error_file_dialog'));
    }
  };

  const pickBackup = async () => {
    setDialogError(null);
    try {
      const chosen = single(
        await openDialog({
          title: t('adopt.rescue_pick'),
          multiple: false,
          filters: [{ name: 'VornaKite', extensions: ['vornakite-backup', 'vornakite-recovery'] }],
        }),
      );
      if (!chosen) return;
      const content = await readBackupFileBase64<string>(chosen);
      if (typeof content !== 'string' || !content) throw new Error('empty');
      setBackupBase64(content);
      setBackupFileName(fileNameOf(chosen));
    } catch {
      setDialogError(t('adopt.error_rescue_read'));
    }
  };

  const adopt = async () => {
    if (!canAdopt) return;
    if (!isDesktopShell()) {
      setDialogError(t('common.native_core_unavailable'));
      return;
    }
    setBusy(true);
    setDialogError(null);
    try {
      await adoptLoginCarrierHere(picturePath, phrase, backupBase64);
      setPhrase('');
      setBackupBase64('');
      onAdopted(picturePath);
    } catch (error) {
      setDialogError(isRequiresOnline(error) ? t('adopt.error_needs_online') : getErrorMessage(error, t('adopt.error_generic')));
    } finally {
      setBusy(false);
    }
  };

  const cancel = () => {
    setPhrase('');
    setBackupBase64('');
    setBackupFileName('');
    setPicturePath('');
    setDialogError(null);
    onClose();
  };

  return (
    <Modal
      open={open}
      dismissable={false}
      icon="restore"
      iconColor="em"
      title={t('adopt.heading')}
      subtitle={t('adopt.sub')}
      footer={
        <>
          <ModalButton disabled={busy} onClick={cancel}>
            {t('common.cancel')}
          </ModalButton>
          <ModalButton primary disabled={!canAdopt} onClick={() => void adopt()}>
            {busy ? t('common.please_wait') : t('adopt.cta')}
          </ModalButton>
        </>
      }
    >
      <div className="vk-field" data-testid="adopt-dialog">
        <p className="vk-muted">{t('adopt.intro')}</p>
        <span className="vk-label">{t('adopt.picture_label')}</span>
        <button type="button" className="vk-row-button" disabled={busy} onClick={() => void pickPicture()}>
          <span className="vk-mono">{picturePath || t('adopt.picture_pick')}</span>
        </button>
        <span className="vk-label">{t('adopt.rescue_label')}</span>
        <button type="button" className="vk-row-button" disabled={busy} onClick={() => void pickBackup()}>
          <span className="vk-mono">{backupFileName || t('adopt.rescue_pick')}</span>
        </button>
        <span className="vk-label">{t('adopt.phrase_label')}</span>
        <TwelveWordGrid value={phrase} onChange={setPhrase} disabled={busy} />
        <FormError message={dialogError} className="vk-error-line" />
      </div>
    </Modal>
  );
}
