import * as RadixToast from '@radix-ui/react-toast';
import { useSyncExternalStore } from 'react';
import { isLocale, translate } from '../../i18n';
import { Icon } from '../Icon';
import { getToastState, subscribe, type ToastRecord, type ToastVariant } from './store';

const APPEARANCE: Record<ToastVariant, { icon: string; color: string }> = {
  default: { icon: 'info', color: 'slate' },
  success: { icon: 'checkCircle', color: 'em' },
  destructive: { icon: 'alertCircle', color: 'rose' },
  warning: { icon: 'alert', color: 'amber' },
};

// The host sits beside the translation context, so it takes the language from the document,
// which the context keeps up to date.
function closeLabel(): string {
  const lang = document.documentElement.lang;
  return translate(isLocale(lang) ? lang : 'en', 'common.close');
}

function Notice({ toast }: { toast: ToastRecord }) {
  const look = APPEARANCE[toast.variant];
  return (
    <RadixToast.Root
      className={`vk-toast vk-toast--${toast.variant}`}
      open={toast.open}
      onOpenChange={toast.onOpenChange}
      // The store dismisses on its own timer, whether or not the pointer rests on the notice.
      duration={Infinity}
      data-toast-id={toast.id}
    >
      {/* A notice's own icon takes the variant's place, so the two are never shown side by side. */}
      <span className="vk-toast-icon">{toast.icon ?? <Icon name={look.icon} color={look.color} size={18} />}</span>
      <div className="vk-toast-body">
        {toast.icon ? (
          <div className="vk-toast-title">{toast.title}</div>
        ) : toast.title !== undefined ? (
          <RadixToast.Title className="vk-toast-title">{toast.title}</RadixToast.Title>
        ) : null}
        {toast.description !== undefined ? (
          <RadixToast.Description className="vk-toast-description">{toast.description}</RadixToast.Description>
        ) : null}
        {toast.confirmLabel !== undefined ? (
          <RadixToast.Close className="vk-toast-confirm">{toast.confirmLabel}</RadixToast.Close>
        ) : null}
      </div>
      <RadixToast.Close className="vk-toast-close" aria-label={closeLabel()}>
        <Icon name="x" color="slate" size={14} />
      </RadixToast.Close>
    </RadixToast.Root>
  );
}

/** The notice host: mounted once, beside the frame, so notices survive page changes. */
export function ToasterProvider() {
  const state = useSyncExternalStore(subscribe, getToastState, getToastState);
  return (
    <RadixToast.Provider swipeDirection="right" swipeThreshold={50} duration={Infinity}>
      {state.toasts.map((t) => (
        <Notice key={t.id} toast={t} />
      ))}
      <RadixToast.Viewport className="vk-toast-viewport" />
    </RadixToast.Provider>
  );
}
