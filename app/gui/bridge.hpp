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
// cannot leave the page's crypto engine, derives the three keys of the page's channel into its own
// closure and seals every call, opens every answer and event there, wiping the keys when the page
// goes. Each text's nonce is its number in its direction,
// taken in the order the texts are sent and arrive; a text replayed or out of order fails.
inline constexpr char kWorldBridgeScript[] = R"JS((() => {
  if (window.top !== window) return;
  if (location.protocol !== 'vornakite:' || location.hostname !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornakite;
  if (!handler) return;
  const plainAnswersAccepted = )JS" VK_PLAIN_ANSWERS_ACCEPTED R"JS(;
  // AES-256-GCM in this world: WebCrypto's promises cost a round through the engine's work
  // queue per text, several hundred microseconds a call, where this takes a few. The keys come
  // from WebCrypto (ECDH and HKDF) and stay in this closure.
  // channel cipher: begin
  const channelCipher = (() => {
    // AES-256 encryption (the only direction counter mode needs) over four round tables, and
    // GHASH over a per-key table of the 256 byte multiples of H. Both look up tables by secret
    // bytes; the texts are the page's own, and no other script runs in this world.
    const sbox = new Uint8Array(256);
    const t0 = new Int32Array(256);
    const t1 = new Int32Array(256);
    const t2 = new Int32Array(256);
    const t3 = new Int32Array(256);
    {
      const rotl = (x, n) => ((x << n) | (x >>> (8 - n))) & 0xff;
      let p = 1;
      let q = 1;
      do {
        p = (p ^ (p << 1) ^ (p & 0x80 ? 0x1b : 0)) & 0xff;
        q = (q ^ (q << 1)) & 0xff;
        q = (q ^ (q << 2)) & 0xff;
        q = (q ^ (q << 4)) & 0xff;
        if (q & 0x80) q ^= 0x09;
        sbox[p] = q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63;
      } while (p !== 1);
      sbox[0] = 0x63;
      for (let i = 0; i < 256; ++i) {
        const s = sbox[i];
        const s2 = ((s << 1) ^ (s & 0x80 ? 0x11b : 0)) & 0xff;
        const w = ((s2 << 24) | (s << 16) | (s << 8) | (s2 ^ s)) >>> 0;
        t0[i] = w;
        t1[i] = (w >>> 8) | (w << 24);
        t2[i] = (w >>> 16) | (w << 16);
        t3[i] = (w >>> 24) | (w << 8);
      }
    }
    const subWord = (t) => (sbox[t >>> 24] << 24) | (sbox[(t >>> 16) & 255] << 16) |
        (sbox[(t >>> 8) & 255] << 8) | sbox[t & 255];
    const expand = (key) => {
      const w = new Int32Array(60);
      for (let i = 0; i < 8; ++i) {
        w[i] = (key[4 * i] << 24) | (key[4 * i + 1] << 16) | (key[4 * i + 2] << 8) | key[4 * i + 3];
      }
      let rcon = 1;
      for (let i = 8; i < 60; ++i) {
        let t = w[i - 1];
        if (i % 8 === 0) {
          t = subWord((t << 8) | (t >>> 24)) ^ (rcon << 24);
          rcon = ((rcon << 1) ^ (rcon & 0x80 ? 0x11b : 0)) & 0xff;
        } else if (i % 8 === 4) {
          t = subWord(t);
        }
        w[i] = w[i - 8] ^ t;
      }
      return w;
    };
    // One block (four big-endian words) into out.
    const encrypt = (rk, x0, x1, x2, x3, out) => {
      let s0 = x0 ^ rk[0];
      let s1 = x1 ^ rk[1];
      let s2 = x2 ^ rk[2];
      let s3 = x3 ^ rk[3];
      let k = 4;
      for (let r = 1; r < 14; ++r) {
        const u0 = t0[s0 >>> 24] ^ t1[(s1 >>> 16) & 255] ^ t2[(s2 >>> 8) & 255] ^ t3[s3 & 255] ^ rk[k];
        const u1 = t0[s1 >>> 24] ^ t1[(s2 >>> 16) & 255] ^ t2[(s3 >>> 8) & 255] ^ t3[s0 & 255] ^ rk[k + 1];
        const u2 = t0[s2 >>> 24] ^ t1[(s3 >>> 16) & 255] ^ t2[(s0 >>> 8) & 255] ^ t3[s1 & 255] ^ rk[k + 2];
        const u3 = t0[s3 >>> 24] ^ t1[(s0 >>> 16) & 255] ^ t2[(s1 >>> 8) & 255] ^ t3[s2 & 255] ^ rk[k + 3];
        s0 = u0; s1 = u1; s2 = u2; s3 = u3;
        k += 4;
      }
      out[0] = ((sbox[s0 >>> 24] << 24) | (sbox[(s1 >>> 16) & 255] << 16) |
                (sbox[(s2 >>> 8) & 255] << 8) | sbox[s3 & 255]) ^ rk[56];
      out[1] = ((sbox[s1 >>> 24] << 24) | (sbox[(s2 >>> 16) & 255] << 16) |
                (sbox[(s3 >>> 8) & 255] << 8) | sbox[s0 & 255]) ^ rk[57];
      out[2] = ((sbox[s2 >>> 24] << 24) | (sbox[(s3 >>> 16) & 255] << 16) |
                (sbox[(s0 >>> 8) & 255] << 8) | sbox[s1 & 255]) ^ rk[58];
      out[3] = ((sbox[s3 >>> 24] << 24) | (sbox[(s0 >>> 16) & 255] << 16) |
                (sbox[(s1 >>> 8) & 255] << 8) | sbox[s2 & 255]) ^ rk[59];
    };
    // The reduction of the eight bits a right shift by a byte drops off a GHASH value.
    const reduce8 = new Int32Array(256);
    for (let r = 0; r < 256; ++r) {
      let v0 = 0;
      let v3 = r;
      for (let i = 0; i < 8; ++i) {
        const carry = v3 & 1;
        v3 >>>= 1;
        v0 = (v0 >>> 1) ^ (carry ? 0xe1000000 : 0);
      }
      reduce8[r] = v0;
    }
    // The multiples of H by every byte, as the first byte of a GHASH value (four words each).
    const hashTable = (h) => {
      const m = new Int32Array(1024);
      let v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
      for (let bit = 0x80; bit; bit >>>= 1) {
        m[bit * 4] = v0; m[bit * 4 + 1] = v1; m[bit * 4 + 2] = v2; m[bit * 4 + 3] = v3;
        const carry = v3 & 1;
        v3 = (v3 >>> 1) | (v2 << 31);
        v2 = (v2 >>> 1) | (v1 << 31);
        v1 = (v1 >>> 1) | (v0 << 31);
        v0 = (v0 >>> 1) ^ (carry ? 0xe1000000 : 0);
      }
      for (let b = 1; b < 256; ++b) {
        const low = b & -b;
        if (low === b) continue;
        for (let j = 0; j < 4; ++j) m[b * 4 + j] = m[low * 4 + j] ^ m[(b ^ low) * 4 + j];
      }
      return m;
    };
    const word = (bytes, o, end) => {
      if (o + 4 <= end) {
        return (bytes[o] << 24) | (bytes[o + 1] << 16) | (bytes[o + 2] << 8) | bytes[o + 3];
      }
      let w = 0;
      for (let i = 0; i < 4; ++i) w |= (o + i < end ? bytes[o + i] : 0) << (24 - 8 * i);
      return w;
    };
    // GHASH state y (four words): y = (y ^ block) * H, for each 16-byte block of bytes, the last
    // one padded with zeros.
    const ghash = (m, y, bytes, end) => {
      let y0 = y[0], y1 = y[1], y2 = y[2], y3 = y[3];
      for (let o = 0; o < end; o += 16) {
        const x0 = y0 ^ word(bytes, o, end);
        const x1 = y1 ^ word(bytes, o + 4, end);
        const x2 = y2 ^ word(bytes, o + 8, end);
        const x3 = y3 ^ word(bytes, o + 12, end);
        // Byte by byte from the last: z = (z >> 8) ^ the dropped byte's reduction ^ byte * H.
        let z0 = m[(x3 & 255) << 2], z1 = m[((x3 & 255) << 2) + 1];
        let z2 = m[((x3 & 255) << 2) + 2], z3 = m[((x3 & 255) << 2) + 3];
        let r = 0, e = 0;
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x3 >>> 8) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x3 >>> 16) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x3 >>> 24) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x2 & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x2 >>> 8) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x2 >>> 16) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x2 >>> 24) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x1 & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x1 >>> 8) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x1 >>> 16) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x1 >>> 24) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x0 & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x0 >>> 8) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = ((x0 >>> 16) & 255) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        r = z3 & 255;
        z3 = (z3 >>> 8) | (z2 << 24); z2 = (z2 >>> 8) | (z1 << 24); z1 = (z1 >>> 8) | (z0 << 24);
        e = (x0 >>> 24) << 2;
        z0 = (z0 >>> 8) ^ reduce8[r] ^ m[e]; z1 ^= m[e + 1]; z2 ^= m[e + 2]; z3 ^= m[e + 3];
        y0 = z0; y1 = z1; y2 = z2; y3 = z3;
      }
      y[0] = y0; y[1] = y1; y[2] = y2; y[3] = y3;
    };
    // Counter mode from block counter 2 of the 12-byte nonce, in into out (same length).
    const ctr = (rk, n, input, out, length) => {
      const block = new Uint32Array(4);
      const put = (o, w, x) => {
        out[o] = input[o] ^ (x >>> 24);
        out[o + 1] = input[o + 1] ^ (x >>> 16);
        out[o + 2] = input[o + 2] ^ (x >>> 8);
        out[o + 3] = input[o + 3] ^ x;
      };
      let counter = 2;
      let o = 0;
      for (; o + 16 <= length; o += 16) {
        encrypt(rk, n[0], n[1], n[2], counter, block);
        counter = (counter + 1) >>> 0;
        put(o, 0, block[0]); put(o + 4, 1, block[1]); put(o + 8, 2, block[2]); put(o + 12, 3, block[3]);
      }
      if (o < length) {
        encrypt(rk, n[0], n[1], n[2], counter, block);
        for (let i = 0; o + i < length; ++i) {
          out[o + i] = input[o + i] ^ (block[i >> 2] >>> ((3 - (i & 3)) << 3));
        }
      }
      block.fill(0);
    };
    // The tag over aad and the sealed text, into tag (16 bytes).
    const tagOf = (rk, m, n, aad, sealed, length, tag) => {
      const y = new Uint32Array(4);
      ghash(m, y, aad, aad.length);
      ghash(m, y, sealed, length);
      const lengths = new Uint8Array(16);
      const view = new DataView(lengths.buffer);
      view.setUint32(0, Math.floor(aad.length / 0x20000000));
      view.setUint32(4, (aad.length * 8) >>> 0);
      view.setUint32(8, Math.floor(length / 0x20000000));
      view.setUint32(12, (length * 8) >>> 0);
      ghash(m, y, lengths, 16);
      const mask = new Uint32Array(4);
      encrypt(rk, n[0], n[1], n[2], 1, mask);
      for (let i = 0; i < 16; ++i) {
        tag[i] = ((y[i >> 2] ^ mask[i >> 2]) >>> ((3 - (i & 3)) << 3)) & 255;
      }
      y.fill(0);
      mask.fill(0);
    };
    const nonceWords = (nonce) => [word(nonce, 0, 12), word(nonce, 4, 12), word(nonce, 8, 12)];
    // AES-256-GCM with a 12-byte nonce and a 16-byte tag after the text.
    return {
      key(raw) {
        if (raw.length !== 32) throw new Error('AES-256 needs a 32-byte key');
        const rk = expand(raw);
        const h = new Uint32Array(4);
        encrypt(rk, 0, 0, 0, 0, h);
        const m = hashTable(h);
        h.fill(0);
        return {
          seal(nonce, plain, aad) {
            const n = nonceWords(nonce);
            const out = new Uint8Array(plain.length + 16);
            ctr(rk, n, plain, out, plain.length);
            tagOf(rk, m, n, aad, out, plain.length, out.subarray(plain.length));
            return out;
          },
          // The text, or null when the tag does not match.
          open(nonce, sealed, aad) {
            const length = sealed.length - 16;
            if (length < 0) return null;
            const n = nonceWords(nonce);
            const tag = new Uint8Array(16);
            tagOf(rk, m, n, aad, sealed, length, tag);
            let diff = 0;
            for (let i = 0; i < 16; ++i) diff |= tag[i] ^ sealed[length + i];
            if (diff !== 0) return null;
            const out = new Uint8Array(length);
            ctr(rk, n, sealed, out, length);
            return out;
          },
          wipe() {
            rk.fill(0);
            m.fill(0);
          },
        };
      },
    };
  })();
  // channel cipher: end
  const subtle = crypto.subtle;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const labels = ['vornakite.page-channel.calls.v1', 'vornakite.page-channel.answers.v1',
                  'vornakite.page-channel.events.v1'];
  // The engine's own base64 where it has one (a few microseconds for 4 KiB, the loops below
  // twenty times that).
  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };
  const aads = labels.map((label) => encoder.encode(label));
  const nonce = (n) => {
    const iv = new Uint8Array(12);
    const view = new DataView(iv.buffer);
    view.setUint32(4, Math.floor(n / 0x100000000));
    view.setUint32(8, n >>> 0);
    return iv;
  };
  let keys = null;
  let ended = false;
  const ready = (async () => {
    // The key agreement starts in a task of its own, once the parser has had its turn: run at the
    // document's start it held back the requests for the page's own scripts, styles and fonts by
    // some 30 ms; left until the markup was parsed, it fell behind the interface's first render
    // and held back the first call. Calls made meanwhile wait for the keys as before.
    await new Promise((turn) => setTimeout(turn, 0));
    const curve = { name: 'ECDH', namedCurve: 'P-256' };
    const pair = await subtle.generateKey(curve, false, ['deriveBits']);
    const own = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ hello: toBase64(own) })));
    if (!reply.ok) throw new Error('The program refused the channel');
    const theirs = fromBase64(reply.value.hello);
    const peer = await subtle.importKey('raw', theirs, curve, false, []);
    const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256);
    const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
    new Uint8Array(shared).fill(0);
    const salt = new Uint8Array(own.length + theirs.length);
    salt.set(own, 0);
    salt.set(theirs, own.length);
    const raws = await Promise.all(labels.map((label) => subtle.deriveBits(
        { name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode(label) }, material, 256)));
    const derived = raws.map((bits) => {
      const raw = new Uint8Array(bits);
      const key = channelCipher.key(raw);
      raw.fill(0);
      return key;
    });
    if (ended) derived.forEach((key) => key.wipe());
    keys = derived;
    return derived;
  })();
  ready.catch(() => {});
  // The page is going away (every lock replaces it): its channel's keys go with it. A page kept
  // for its return (a navigation away that the window then refuses brings it back as it was)
  // keeps them.
  addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    ended = true;
    if (keys) keys.forEach((key) => key.wipe());
  });
  const counters = [0, 0, 0];
  const openWith = (key, direction, n, text) => {
    const plain = key.open(nonce(n), fromBase64(text), aads[direction]);
    if (plain === null) throw new Error('The channel refused a text');
    const message = decoder.decode(plain);
    plain.fill(0);
    return message;
  };
  const sealWith = (key, n, text) => {
    const plain = encoder.encode(text);
    const sealed = key.seal(nonce(n), plain, aads[0]);
    plain.fill(0);
    return toBase64(sealed);
  };
  // Takes the text's number now, in arrival order, and opens it once the keys are there.
  const open = (direction, text) => {
    const n = counters[direction]++;
    if (keys) {
      try {
        return Promise.resolve(openWith(keys[direction], direction, n, text));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return ready.then((all) => openWith(all[direction], direction, n, text));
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
    const sealed = keys ? Promise.resolve(sealWith(keys[0], n, text))
                        : ready.then((all) => sealWith(all[0], n, text));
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
