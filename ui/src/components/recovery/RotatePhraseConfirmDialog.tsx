import { useTranslation } from '../../i18n';
import { Modal, ModalButton } from '../Modal';

/** The confirmation before new words are made. */
export function RotatePhraseConfirmDialog({ open, onClose, onConfirm }: { open: boolean; onClose: () => void; onConfirm: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal
      open={open}
      onClose={onClose}
      icon="alert"
      iconColor="gold"
      title={t('backup_page.rotate_phrase_title')}
      footer={
        <>
          <ModalButton onClick={onClose}>{t('common.cancel')}</ModalButton>
          <ModalButton primary onClick={onConfirm}>
            {t('backup_page.rotate_phrase_confirm')}
          </ModalButton>
        </>
      }
    >
      <p className="vk-muted">{t('backup_page.rotate_phrase_body_1')}</p>
      <p className="vk-muted">{t('backup_page.rotate_phrase_body_2')}</p>
    </Modal>
  );
}
