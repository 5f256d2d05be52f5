// The only code of the interface that talks to the desktop shell. Everything else (the command
// wrapper, the frame, the pages) goes through the functions exported here.
//
// The shell's start-up script defines, in the top frame only and before any page script runs,
//
//   window.__VORNAKITE__.invoke(command, args) -> Promise
//   window.__VORNAKITE__.listen(event, handler) -> unlisten function
//
// `invoke` resolves with the command's value and rejects with its failure: the {code, message}
// object of a command, or a plain text when the channel itself refuses (unknown command, call
// from a foreign page). The shell's own operations travel the same way under names beginning
// with "shell:". Listeners receive {event, payload}; the shell delivers events from the back end
// by calling the object's __deliver(event, payload).

export interface ShellChannel {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __VORNAKITE__?: ShellChannel;
  }
}

function channel(): ShellChannel | undefined {
  if (typeof window === 'undefined') return undefined;
  const c = window.__VORNAKITE__;
  return c && typeof c.invoke === 'function' && typeof c.listen === 'function' ? c : undefined;
}

/** Whether the page runs inside the desktop program's web view. */
export function isDesktopShell(): boolean {
  return channel() !== undefined;
}

export const NATIVE_CORE_UNAVAILABLE = 'Native core not available';

/** Sends a named command of the back end. Only the command wrapper calls this. */
export function invoke(command: string, args?: object): Promise<unknown> {
  const c = channel();
  if (!c) return Promise.reject(new Error(NATIVE_CORE_UNAVAILABLE));
  try {
    return Promise.resolve(c.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function shell(op: string, args?: object): Promise<unknown> {
  return invoke(`shell:${op}`, args);
}

export type Unlisten = () => void;

type Handler = (payload: unknown) => void;

/**
 * Subscribes to a back-end event. Resolves with the function that ends the subscription; fails
 * when the shell is absent or refuses.
 */
// eslint-disable-next-line @typescript-eslint/require-await -- async so that a refusal fails the promise instead of throwing
export async function listen(event: string, handler: Handler): Promise<Unlisten> {
  const c = channel();
  if (!c) throw new Error(NATIVE_CORE_UNAVAILABLE);
  const unlisten = c.listen(event, (message) => handler(message?.payload ?? null));
  if (typeof unlisten !== 'function') throw new Error('The desktop shell refused the subscription');
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten();
  };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The desktop's native open dialog: a path, several paths, or null when cancelled. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const value = await shell('open_dialog', options);
  if (value === null || value === undefined) return null;
  if (typeof value === 'string') return value;
  if (Array.isArray(value) && value.every((v) => typeof v === 'string')) {
    return value.length ? value : null;
  }
  return null;
}

/** The desktop's native save dialog: the chosen path, or null when cancelled. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const value = await shell('save_dialog', options);
  return typeof value === 'string' && value ? value : null;
}

export async function setFullscreen(on: boolean): Promise<void> {
  await shell('set_fullscreen', { fullscreen: on });
}

export async function isFullscreen(): Promise<boolean> {
  return (await shell('is_fullscreen')) === true;
}

export async function appVersion(): Promise<string> {
  const v = await shell('app_version');
  return typeof v === 'string' ? v : '';
}
