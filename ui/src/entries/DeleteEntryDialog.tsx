import type { ReactNode } from 'react';
import { Modal, ModalButton } from '../components/Modal';
import { useTranslation } from '../i18n';

interface DeleteEntryDialogProps {
  open: boolean;
  title: string;
  subtitle?: ReactNode;
  /** While the removal runs the dialog stays put and both buttons are off. */
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  children: ReactNode;
}

/** Asks before an entry goes for good. */
export function DeleteEntryDialog({ open, title, subtitle, busy = false, onCancel, onConfirm, children }: DeleteEntryDialogProps) {
  const { t } = useTranslation();
  return (
    <Modal
      open={open}
      onClose={busy ? undefined : onCancel}
      icon="trash"
      iconColor="rose"
      title={title}
      subtitle={subtitle}
      footer={
        <>
          <ModalButton onClick={onCancel} disabled={busy}>
            {t('common.cancel')}
          </ModalButton>
          <ModalButton primary danger icon="trash" disabled={busy} onClick={onConfirm}>
            {t(busy ? 'common.deleting' : 'common.delete')}
          </ModalButton>
        </>
      }
    >
      <div className="vk-delete-question">{children}</div>
    </Modal>
  );
}
