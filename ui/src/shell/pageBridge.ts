// The page's side of the desktop shell, injected by the shell into the top frame's own world before
// any page script runs: window.__VORNAKITE__ with invoke(command, args) -> Promise,
// listen(event, handler) -> unlisten function, and the delivery point for events. Calls travel as
// DOM events carrying JSON text to the channel script in its isolated world (./channel.ts), so
// nothing of the channel itself is visible to the page.
//
// Every answer is an envelope {ok: true, value} or {ok: false, error}; error is either the
// {code, message} object or a plain text such as "Command x not found".

import type { ShellChannel } from '../bridge';

export const REQUEST_EVENT = 'vornakite-ipc-request';
export const REPLY_EVENT = 'vornakite-ipc-reply';
export const EVENT_EVENT = 'vornakite-ipc-event';

type Listener = (payload: unknown) => void;

/** A window with its own realm's constructors (the page's, or a test's document). */
export type PageWindow = Window & typeof globalThis;

export interface PageBridge extends ShellChannel {
  __deliver(event: string, payload: unknown, hold?: boolean): void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

/** Defines window.__VORNAKITE__ on `win` (its top frame only, once). */
export function installPageBridge(win: PageWindow): void {
  if (win.top !== win || (win as { __VORNAKITE__?: unknown }).__VORNAKITE__) return;
  const doc = win.document;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<Listener>>();
  // Events the shell holds for the first listener, in the order they came: the lock's event, sent
  // to the page that the lock loaded before the interface has registered its listeners, and the
  // events the program sent before the page's channel was agreed.
  const held = new Map<string, unknown[]>();
  const deliver = (event: string, payload: unknown) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (e) {
        // One listener's fault neither stops the others nor disappears.
        win.setTimeout(() => {
          throw e;
        });
      }
    }
  };
  const receive = (event: string, payload: unknown, hold: boolean) => {
    // Behind events still held for a listener that has just come: they go first.
    const waiting = held.get(event);
    if (waiting) {
      waiting.push(payload);
      return;
    }
    if (hold && !listeners.get(event)?.size) {
      held.set(event, [payload]);
      return;
    }
    deliver(event, payload);
  };
  // Events as the channel script opened them: [event, payload] or [event, payload, true].
  doc.addEventListener(EVENT_EVENT, (event) => {
    let message: unknown;
    try {
      message = JSON.parse(String((event as CustomEvent).detail));
    } catch {
      return;
    }
    if (Array.isArray(message)) receive(String(message[0]), message[1], message[2] === true);
  });
  let nextId = 1;
  doc.addEventListener(REPLY_EVENT, (event) => {
    let reply: { id?: unknown; envelope?: unknown };
    try {
      reply = JSON.parse(String((event as CustomEvent).detail)) as typeof reply;
    } catch {
      return;
    }
    const call = typeof reply?.id === 'number' ? pending.get(reply.id) : undefined;
    if (!call) return;
    pending.delete(reply.id as number);
    let envelope: { ok?: unknown; value?: unknown; error?: unknown };
    try {
      envelope = JSON.parse(String(reply.envelope)) as typeof envelope;
    } catch {
      call.reject('Malformed answer from the back end');
      return;
    }
    if (envelope?.ok) call.resolve(envelope.value);
    else call.reject(envelope?.error);
  });
  const api: PageBridge = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        let detail: string;
        try {
          detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- fails as the back end does, with a text
          reject(String(e));
          return;
        }
        doc.dispatchEvent(new win.CustomEvent(REQUEST_EVENT, { detail }));
      });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const entry: Listener = (payload) => handler({ event: name, payload });
      set.add(entry);
      if (held.has(name) && set.size === 1) {
        // Delivered a task later, after the listener's own start; what comes meanwhile queues
        // behind them.
        win.setTimeout(() => {
          const waiting = held.get(name) ?? [];
          held.delete(name);
          waiting.forEach((payload) => deliver(name, payload));
        });
      }
      return () => {
        listeners.get(name)?.delete(entry);
      };
    },
    __deliver(event, payload, hold) {
      receive(String(event), payload, hold === true);
    },
  };
  Object.defineProperty(win, '__VORNAKITE__', { value: Object.freeze(api) });
}
