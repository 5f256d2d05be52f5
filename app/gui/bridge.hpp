// The page side of the invoke channel. Two scripts, both injected into the top frame only:
//
// - In the page's own world: window.__VORNAKITE__ with invoke(command, args) -> Promise,
//   listen(event, handler) -> unlisten function, and the delivery point for events. Calls travel
//   as DOM events carrying JSON text, so nothing of the channel itself is visible to the page.
// - In an isolated world: the only script that can reach the message handler. It agrees the
//   page's channel keys with the program, seals the page's calls, opens the answers and the
//   events and posts them back. Frames get neither script, and a cross-origin frame cannot
//   dispatch events on the top document, so only the app's own top page can invoke. Between the
//   page and the program (in the engine's buffers of both processes) only sealed texts travel.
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
  const receive = (event, payload, hold) => {
    if (hold === true && !(listeners.get(event) || new Set()).size) {
      held.set(String(event), payload);
      return;
    }
    deliver(event, payload);
  };
  // Events as the channel script opened them: [event, payload] or [event, payload, true].
  document.addEventListener('vornakite-ipc-event', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (Array.isArray(message)) receive(String(message[0]), message[1], message[2] === true);
  });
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
    __deliver(event, payload, hold) { receive(event, payload, hold); },
  };
  Object.defineProperty(window, '__VORNAKITE__', { value: Object.freeze(api) });
})();)JS";

// Test builds accept an answer the program sent unsealed on purpose (the control of the memory
// scans); a shipped program's page accepts sealed answers only.
#if defined(VORNAKITE_TEST_HOOKS)
#define VK_PLAIN_ANSWERS_ACCEPTED "true"
#else
#define VK_PLAIN_ANSWERS_ACCEPTED "false"
#endif

// The channel script: it greets the program with the public half of a key whose private half
// cannot leave the page's crypto engine, derives the three keys of the page's channel and seals
// every call, opens every answer and event. Each text's nonce is its number in its direction,
// taken in the order the texts are sent and arrive; a text replayed or out of order fails.
inline constexpr char kWorldBridgeScript[] = R"JS((() => {
  if (window.top !== window) return;
  if (location.protocol !== 'vornakite:' || location.hostname !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornakite;
  if (!handler) return;
  const plainAnswersAccepted = )JS" VK_PLAIN_ANSWERS_ACCEPTED R"JS(;
  const subtle = crypto.subtle;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const labels = ['vornakite.page-channel.calls.v1', 'vornakite.page-channel.answers.v1',
                  'vornakite.page-channel.events.v1'];
  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };
  const cipher = (direction, n) => {
    const iv = new Uint8Array(12);
    const view = new DataView(iv.buffer);
    view.setUint32(4, Math.floor(n / 0x100000000));
    view.setUint32(8, n >>> 0);
    return { name: 'AES-GCM', iv, additionalData: encoder.encode(labels[direction]) };
  };
  const ready = (async () => {
    const curve = { name: 'ECDH', namedCurve: 'P-256' };
    const pair = await subtle.generateKey(curve, false, ['deriveBits']);
    const own = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ hello: toBase64(own) })));
    if (!reply.ok) throw new Error('The program refused the channel');
    const theirs = fromBase64(reply.value.hello);
    const peer = await subtle.importKey('raw', theirs, curve, false, []);
    const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256);
    const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    new Uint8Array(shared).fill(0);
    const salt = new Uint8Array(own.length + theirs.length);
    salt.set(own, 0);
    salt.set(theirs, own.length);
    return Promise.all(labels.map((label, i) => subtle.deriveKey(
        { name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode(label) }, material,
        { name: 'AES-GCM', length: 256 }, false, [i === 0 ? 'encrypt' : 'decrypt'])));
  })();
  ready.catch(() => {});
  const counters = [0, 0, 0];
  // Takes the text's number now, in arrival order, and opens it once the keys are there.
  const open = (direction, text) => {
    const n = counters[direction]++;
    return ready.then((keys) => subtle.decrypt(cipher(direction, n), keys[direction],
                                               fromBase64(text)))
        .then((plain) => decoder.decode(plain));
  };
  const openAnswer = (answer) => {
    const text = String(answer);
    if (plainAnswersAccepted && text.startsWith('{')) return text;
    return open(1, text);
  };
  // Calls leave in the order of their numbers; each answer is numbered as it arrives.
  let sending = Promise.resolve();
  const send = (text) => {
    const n = counters[0]++;
    const sealed = ready.then((keys) => subtle.encrypt(cipher(0, n), keys[0], encoder.encode(text)))
        .then((bytes) => toBase64(new Uint8Array(bytes)));
    const posted = sending.then(() => sealed).then((body) => ({
      answer: handler.postMessage(body).then(openAnswer),
    }));
    sending = posted.then(() => undefined, () => undefined);
    return posted.then((call) => call.answer);
  };
  let delivering = Promise.resolve();
  Object.defineProperty(window, '__vornakiteSealedEvent', {
    value: (text) => {
      const opened = open(2, String(text));
      delivering = delivering.then(() => opened).then((message) => {
        document.dispatchEvent(new CustomEvent('vornakite-ipc-event', { detail: message }));
      }, () => {});
    },
  });
  document.addEventListener('vornakite-ipc-request', async (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    let envelope;
    try {
      envelope = await send(JSON.stringify({ command: request.command, args: request.args }));
    } catch (e) {
      envelope = JSON.stringify({ ok: false, error: String((e && e.message) || e) });
    }
    document.dispatchEvent(new CustomEvent('vornakite-ipc-reply', {
      detail: JSON.stringify({ id: request.id, envelope: String(envelope) }),
    }));
  });
})();)JS";

#undef VK_PLAIN_ANSWERS_ACCEPTED

}  // namespace vk::app
