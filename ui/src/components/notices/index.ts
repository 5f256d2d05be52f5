export { toast, dispatch, getToastState, subscribe, TOAST_LIMIT, TOAST_REMOVE_DELAY, DEFAULT_DURATION } from './store';
export type { ToastHandle, ToastOptions, ToastRecord, ToastVariant } from './store';
export { ToasterProvider } from './Toaster';
