import * as Dialog from '@radix-ui/react-dialog';
import { type MouseEvent, type ReactNode, useEffect, useRef } from 'react';
import { useTranslation } from '../i18n';
import { Icon, IconTile } from './Icon';

export interface ModalProps {
  open: boolean;
  onClose?: () => void;
  icon: string;
  /** An `IconColor`; any other name is drawn in the default colour. */
  iconColor?: string;
  title: ReactNode;
  subtitle?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  dismissable?: boolean;
  maxWidth?: string | number;
  maxHeight?: string | number;
}

// Open dialogs; the page behind is held still while there is at least one.
let openDialogs = 0;
export const SCROLL_LOCK_CLASS = 'vk-scroll-locked';

/**
 * Holds the page behind an open dialog still. The lock is a class whose rule lives in the style
 * sheet: the dialog library's own lock writes a style element at run time, which the page policy
 * refuses (and so it never held anything), so the library's overlay is not used.
 */
function useScrollLock(open: boolean) {
  useEffect(() => {
    if (!open) return;
    openDialogs += 1;
    document.body.classList.add(SCROLL_LOCK_CLASS);
    return () => {
      openDialogs -= 1;
      if (openDialogs === 0) document.body.classList.remove(SCROLL_LOCK_CLASS);
    };
  }, [open]);
}

/** The dialog shell every confirmation and set-up dialog is built on. */
export function Modal({
  open,
  onClose,
  icon,
  iconColor = 'teal',
  title,
  subtitle,
  children,
  footer,
  dismissable = true,
  maxWidth,
  maxHeight,
}: ModalProps) {
  const { t } = useTranslation();
  // A press that starts in the card and is released over the backdrop (selecting text in a field,
  // say) ends in a click on the backdrop; it is still a click in the card and must not close it.
  const pressStartedInCard = useRef(false);
  const onPress = (e: MouseEvent<HTMLDivElement>) => {
    pressStartedInCard.current = e.target !== e.currentTarget;
  };
  const onBackdrop = (e: MouseEvent<HTMLDivElement>) => {
    const fromCard = pressStartedInCard.current;
    pressStartedInCard.current = false;
    if (e.target !== e.currentTarget || fromCard) return;
    if (dismissable && onClose) onClose();
  };
  useScrollLock(open);
  return (
    <Dialog.Root open={open}>
      <Dialog.Portal>
        {/* The modal layer turns pointer events off outside the card; the backdrop takes clicks. */}
        <div
          className="vk-modal-backdrop"
          data-state="open"
          style={{ pointerEvents: 'auto' }}
          onMouseDown={onPress}
          onClick={onBackdrop}
          data-testid="vk-modal-backdrop"
        >
          <Dialog.Content
            className="vk-modal-card"
            style={{ maxWidth, maxHeight }}
            aria-describedby={undefined}
            // Only the backdrop click decides; Escape and focus moving elsewhere do nothing.
            onEscapeKeyDown={(e) => e.preventDefault()}
            onPointerDownOutside={(e) => e.preventDefault()}
            onFocusOutside={(e) => e.preventDefault()}
            onInteractOutside={(e) => e.preventDefault()}
          >
            <div className="vk-modal-head">
              <IconTile name={icon} color={iconColor} size={38} glyphSize={20} />
              <div className="vk-modal-heading">
                <Dialog.Title className="vk-modal-title">{title}</Dialog.Title>
                {subtitle !== undefined ? <p className="vk-modal-subtitle">{subtitle}</p> : null}
              </div>
              {onClose ? (
                <button type="button" className="vk-modal-close" aria-label={t('common.close')} onClick={onClose}>
                  <Icon name="x" color="slate" size={16} />
                </button>
              ) : null}
            </div>
            <div className="vk-modal-body">{children}</div>
            {footer !== undefined ? <div className="vk-modal-footer">{footer}</div> : null}
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface ModalButtonProps {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  primary?: boolean;
  danger?: boolean;
  icon?: string;
}

export function ModalButton({ children, onClick, disabled = false, primary = false, danger = false, icon = 'check' }: ModalButtonProps) {
  const classes = ['vk-modal-button'];
  if (primary) classes.push('vk-modal-button--primary');
  if (danger) classes.push('vk-modal-button--danger');
  return (
    <button type="button" className={classes.join(' ')} disabled={disabled} onClick={disabled ? undefined : onClick}>
      {primary ? (
        <span className="vk-modal-button-tile">
          <Icon name={icon} color={danger ? 'rose' : 'em'} size={14} />
        </span>
      ) : null}
      <span>{children}</span>
    </button>
  );
}
