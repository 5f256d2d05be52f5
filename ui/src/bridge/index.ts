// The only code of the interface that talks to the desktop shell. Everything else (the command
// wrapper, the frame, the pages) goes through the functions exported here.
//
// Window-side contract with the shell (the shell's start-up script defines it in the top frame
// before any page script runs):
//
//   window.__VORNAKITE_SHELL__.post(message: string): Promise<string>
//
// `message` is JSON, one of
//   {"kind":"invoke","command":"get_vault_status","args":{...}}     (args omitted when none)
//   {"kind":"shell","op":"<operation>","args":{...}}
// with the shell operations version, open_dialog, save_dialog, listen, unlisten, set_fullscreen,
// is_fullscreen and toggle_maximize. The reply is a JSON envelope, {"ok":true,"value":...} or
// {"ok":false,"error":...}; a command failure's error is {"code","message"}, a refusal of the
// channel itself a plain text. A rejected promise (with a text) is a failure of the channel.
//
// Events from the back end: the shell evaluates, in the top frame,
//   window.dispatchEvent(new CustomEvent("vornakite-event", {detail: {event, payload}}))
// and the listeners registered through `listen` below receive `payload`.

export interface ShellChannel {
  post(message: string): Promise<string>;
}

declare global {
  interface Window {
    __VORNAKITE_SHELL__?: ShellChannel;
  }
}

export const EVENT_NAME = 'vornakite-event';

function channel(): ShellChannel | undefined {
  if (typeof window === 'undefined') return undefined;
  const c = window.__VORNAKITE_SHELL__;
  return c && typeof c.post === 'function' ? c : undefined;
}

/** Whether the page runs inside the desktop program's web view. */
export function isDesktopShell(): boolean {
  return channel() !== undefined;
}

export const NATIVE_CORE_UNAVAILABLE = 'Native core not available';

interface Envelope {
  ok?: unknown;
  value?: unknown;
  error?: unknown;
}

async function post(message: object): Promise<unknown> {
  const c = channel();
  if (!c) throw new Error(NATIVE_CORE_UNAVAILABLE);
  const reply = await c.post(JSON.stringify(message));
  let envelope: Envelope;
  try {
    envelope = (typeof reply === 'string' ? JSON.parse(reply) : reply) as Envelope;
  } catch {
    throw new Error('Malformed reply from the desktop shell');
  }
  if (envelope === null || typeof envelope !== 'object') {
    throw new Error('Malformed reply from the desktop shell');
  }
  if (envelope.ok === true) return envelope.value ?? null;
  throw envelope.error ?? 'Unknown failure';
}

/** Sends a named command of the back end. Only the command wrapper calls this. */
export function invoke(command: string, args?: object): Promise<unknown> {
  return post(args === undefined ? { kind: 'invoke', command } : { kind: 'invoke', command, args });
}

function shell(op: string, args?: object): Promise<unknown> {
  return post(args === undefined ? { kind: 'shell', op } : { kind: 'shell', op, args });
}

export type Unlisten = () => void;

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let eventSourceAttached = false;

function attachEventSource() {
  if (eventSourceAttached || typeof window === 'undefined') return;
  eventSourceAttached = true;
  window.addEventListener(EVENT_NAME, (e: Event) => {
    const detail = (e as CustomEvent).detail as { event?: unknown; payload?: unknown } | null;
    if (!detail || typeof detail.event !== 'string') return;
    const set = handlers.get(detail.event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(detail.payload ?? null);
      } catch (err) {
        // One faulty listener must not keep the event from the others.
        if (import.meta.env.DEV) console.error(err);
      }
    }
  });
}

/**
 * Subscribes to a back-end event. Resolves with the function that ends the subscription; fails
 * when the shell refuses the subscription or is absent.
 */
export async function listen(event: string, handler: Handler): Promise<Unlisten> {
  const id = await shell('listen', { event });
  attachEventSource();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const wrapped: Handler = (p) => handler(p);
  set.add(wrapped);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set.delete(wrapped);
    shell('unlisten', { event, id }).catch(() => {});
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
    return value.length ? (value as string[]) : null;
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
  const v = await shell('version');
  return typeof v === 'string' ? v : '';
}
