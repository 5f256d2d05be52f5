// The page's cost of one call over the sealed channel, timed in the web view itself: a text of
// 64 B, 1 KiB and 4 KiB sealed with AES-256-GCM and base64-encoded (the call), then decoded and
// opened (an answer of the same size), as the channel script does. Run as the body of an async
// function in the page, for example through a test build's automation channel:
//   printf '1 js %s\n' "$(tr '\n' ' ' < bench/channel/page-cost.js)" | <test-build program>
// (with VORNAKITE_TEST_AUTOMATION=1); answers {bytes: microseconds per call}.
const subtle = crypto.subtle;
const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const encoder = new TextEncoder();
const decoder = new TextDecoder();
const aad = encoder.encode('vornakite.page-channel.calls.v1');
const toBase64 = (bytes) => { let t = ''; for (let i = 0; i < bytes.length; i += 0x8000) t += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(t); };
const fromBase64 = (text) => { const raw = atob(text); const b = new Uint8Array(raw.length); for (let i = 0; i < raw.length; ++i) b[i] = raw.charCodeAt(i); return b; };
const result = {};
for (const size of [64, 1024, 4096]) {
  const text = 'x'.repeat(size);
  const rounds = 500;
  const started = performance.now();
  for (let n = 0; n < rounds; ++n) {
    const iv = new Uint8Array(12);
    new DataView(iv.buffer).setUint32(8, n);
    const sealed = toBase64(new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, encoder.encode(text))));
    decoder.decode(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, fromBase64(sealed)));
  }
  result[size] = Math.round(((performance.now() - started) * 1000) / rounds);
}
return result;
