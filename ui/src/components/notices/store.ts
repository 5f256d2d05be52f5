// The one notice store of the interface: newest first, at most three, changed only through four
// actions. Hosts subscribe and re-render on every change.
import type { ReactNode } from 'react';

export const TOAST_LIMIT = 3;
export const TOAST_REMOVE_DELAY = 400;
export const DEFAULT_DURATION = 4000;
const MAX_TIMER_DELAY = 2 ** 31 - 1;

export type ToastVariant = 'default' | 'success' | 'destructive' | 'warning';

export interface ToastRecord {
  id: string;
  variant: ToastVariant;
  title?: string;
  description?: ReactNode;
  confirmLabel?: string;
  icon?: ReactNode;
  duration: number; // Infinity when the notice stays until closed
  open: boolean;
  onOpenChange?: (open: boolean) => void;
}

export type ToastAction =
  | { type: 'ADD_TOAST'; toast: ToastRecord }
  | { type: 'UPDATE_TOAST'; toast: Partial<ToastRecord> & { id: string } }
  | { type: 'DISMISS_TOAST'; toastId?: string }
  | { type: 'REMOVE_TOAST'; toastId?: string };

export interface ToastState {
  toasts: ToastRecord[];
}

let counter = 0;
function nextId(): string {
  counter = (counter + 1) % Number.MAX_SAFE_INTEGER;
  return String(counter);
}

let state: ToastState = { toasts: [] };
const listeners = new Set<(s: ToastState) => void>();
const removalTimers = new Map<string, ReturnType<typeof setTimeout>>();

function scheduleRemoval(id: string) {
  if (removalTimers.has(id)) return;
  removalTimers.set(
    id,
    setTimeout(() => {
      removalTimers.delete(id);
      dispatch({ type: 'REMOVE_TOAST', toastId: id });
    }, TOAST_REMOVE_DELAY),
  );
}

export function reducer(current: ToastState, action: ToastAction): ToastState {
  switch (action.type) {
    case 'ADD_TOAST':
      return { toasts: [action.toast, ...current.toasts].slice(0, TOAST_LIMIT) };
    case 'UPDATE_TOAST':
      return {
        toasts: current.toasts.map((t) => (t.id === action.toast.id ? { ...t, ...action.toast } : t)),
      };
    case 'DISMISS_TOAST': {
      const { toastId } = action;
      if (toastId !== undefined) scheduleRemoval(toastId);
      else current.toasts.forEach((t) => scheduleRemoval(t.id));
      return {
        toasts: current.toasts.map((t) =>
          toastId === undefined || t.id === toastId ? { ...t, open: false } : t,
        ),
      };
    }
    case 'REMOVE_TOAST':
      if (action.toastId === undefined) return { toasts: [] };
      return { toasts: current.toasts.filter((t) => t.id !== action.toastId) };
  }
}

export function dispatch(action: ToastAction) {
  state = reducer(state, action);
  for (const listener of listeners) listener(state);
}

export function getToastState(): ToastState {
  return state;
}

export function subscribe(listener: (s: ToastState) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export interface ToastOptions {
  description?: ReactNode;
  duration?: number;
  confirmLabel?: string;
  icon?: ReactNode;
}

export interface ToastHandle {
  id: string;
  dismiss: () => void;
  update: (fields: Partial<Omit<ToastRecord, 'id'>>) => void;
}

function show(variant: ToastVariant, title: unknown, options: ToastOptions = {}): ToastHandle {
  const id = nextId();
  const { description, confirmLabel, icon } = options;
  let duration = confirmLabel !== undefined ? Infinity : (options.duration ?? DEFAULT_DURATION);
  // Timers fire at once when asked to wait longer than their 32-bit limit; a notice meant to stay
  // that long simply stays until it is closed.
  if (!(duration > 0) || duration > MAX_TIMER_DELAY) duration = Infinity;
  const dismiss = () => dispatch({ type: 'DISMISS_TOAST', toastId: id });
  dispatch({
    type: 'ADD_TOAST',
    toast: {
      id,
      variant,
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- a title of any kind is shown as its text
      title: title === undefined || title === null ? undefined : String(title),
      description,
      confirmLabel,
      icon,
      duration,
      open: true,
      onOpenChange: (open) => {
        if (!open) dismiss();
      },
    },
  });
  if (Number.isFinite(duration)) setTimeout(dismiss, duration);
  return {
    id,
    dismiss,
    update: (fields) => dispatch({ type: 'UPDATE_TOAST', toast: { ...fields, id } }),
  };
}

type ToastFn = ((title: unknown, options?: ToastOptions) => ToastHandle) & {
  info: (title: unknown, options?: ToastOptions) => ToastHandle;
  success: (title: unknown, options?: ToastOptions) => ToastHandle;
  error: (title: unknown, options?: ToastOptions) => ToastHandle;
  warning: (title: unknown, options?: ToastOptions) => ToastHandle;
  dismissAll: () => void;
};

export const toast: ToastFn = Object.assign((title: unknown, options?: ToastOptions) => show('default', title, options), {
  info: (title: unknown, options?: ToastOptions) => show('default', title, options),
  success: (title: unknown, options?: ToastOptions) => show('success', title, options),
  error: (title: unknown, options?: ToastOptions) => show('destructive', title, options),
  warning: (title: unknown, options?: ToastOptions) => show('warning', title, options),
  dismissAll: () => dispatch({ type: 'DISMISS_TOAST' }),
});

/** Test aid: empties the store and cancels pending removals. */
export function resetToastsForTest() {
  for (const timer of removalTimers.values()) clearTimeout(timer);
  removalTimers.clear();
  state = { toasts: [] };
  for (const listener of listeners) listener(state);
}
