// The page side of the invoke channel. Two scripts, both injected into the top frame only:
//
// - In the page's own world: window.__VORNAKITE__ with invoke(command, args) -> Promise,
//   listen(event, handler) -> unlisten function, and the delivery point for events. Calls travel
//   as DOM events carrying JSON text, so nothing of the channel itself is visible to the page.
// - In an isolated world: the only script that can reach the message handler. It forwards the
//   page's calls and posts the answers back. Frames get neither script, and a cross-origin frame
//   cannot dispatch events on the top document, so only the app's own top page can invoke.
//
// Every answer is an envelope {ok: true, value} or {ok: false, error}; error is either the
// {code, message} object or a plain text such as "Command x not found".
#pragma once

namespace vk::app {

inline constexpr char kMessageHandlerName[] = "vornakite";
inline constexpr char kIpcWorldName[] = "vornakite-ipc";

inline constexpr char kPageBridgeScript[] = R"JS((() => {
  if (window.top !== window || window.__VORNAKITE__) return;
  const pending = new Map();
  const listeners = new Map();
  // An event the shell holds for the first listener: the lock's event, sent to the page that the
  // lock loaded before the interface has registered its listeners.
  const held = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  let nextId = 1;
  document.addEventListener('vornakite-ipc-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    let envelope;
    try { envelope = JSON.parse(reply.envelope); } catch (e) {
      call.reject('Malformed answer from the back end');
      return;
    }
    if (envelope.ok) call.resolve(envelope.value); else call.reject(envelope.error);
  });
  const api = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        let detail;
        try {
          detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
          return;
        }
        document.dispatchEvent(new CustomEvent('vornakite-ipc-request', { detail }));
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler({ event: name, payload });
      listeners.get(name).add(entry);
      if (held.has(name)) {
        const payload = held.get(name);
        held.delete(name);
        setTimeout(() => deliver(name, payload));
      }
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    __deliver(event, payload, hold) {
      if (hold === true && !(listeners.get(event) || new Set()).size) {
        held.set(String(event), payload);
        return;
      }
      deliver(event, payload);
    },
  };
  Object.defineProperty(window, '__VORNAKITE__', { value: Object.freeze(api) });
})();)JS";

inline constexpr char kWorldBridgeScript[] = R"JS((() => {
  if (window.top !== window) return;
  if (location.protocol !== 'vornakite:' || location.hostname !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornakite;
  if (!handler) return;
  // Every page greets the shell first: the shell then sends it the event of the lock that
  // loaded it, if any.
  handler.postMessage(JSON.stringify({ hello: true })).catch(() => {});
  document.addEventListener('vornakite-ipc-request', async (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    let envelope;
    try {
      envelope = await handler.postMessage(JSON.stringify({ command: request.command, args: request.args }));
    } catch (e) {
      envelope = JSON.stringify({ ok: false, error: String((e && e.message) || e) });
    }
    document.dispatchEvent(new CustomEvent('vornakite-ipc-reply', {
      detail: JSON.stringify({ id: request.id, envelope: String(envelope) }),
    }));
  });
})();)JS";

}  // namespace vk::app
