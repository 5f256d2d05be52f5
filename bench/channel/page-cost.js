// The page's cost of one call over the sealed channel, timed in the web view itself, for texts of
// 64 B, 1 KiB and 4 KiB: a call sealed and base64-encoded, and an answer of the same size decoded
// and opened, with base64 as the channel script does it. Answers {way: {bytes: microseconds per call}} for
// - channel: the channel script's own cipher and text forms, as built from ui/src/shell/channel.ts
//   (page-cost.sh puts the build's channel-cost.js, which defines vkChannelCost, in front),
// - webcrypto: AES-256-GCM through crypto.subtle, awaited, as the channel script once did,
// - subtle: crypto.subtle's encrypt and decrypt alone, without encoding,
// - glue: the text encoding, base64 and JSON around the sealing alone.
// bench/channel/page-cost.sh runs it in the test-build program.
const subtle = crypto.subtle;
const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const encoder = new TextEncoder();
const decoder = new TextDecoder();
const aad = encoder.encode('vornakite.page-channel.calls.v2');
const toBase64 = (bytes) => { if (typeof bytes.toBase64 === 'function') return bytes.toBase64(); let t = ''; for (let i = 0; i < bytes.length; i += 0x8000) t += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(t); };
const fromBase64 = (text) => { if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text); const raw = atob(text); const b = new Uint8Array(raw.length); for (let i = 0; i < raw.length; ++i) b[i] = raw.charCodeAt(i); return b; };
const nonce = (n) => { const iv = new Uint8Array(12); new DataView(iv.buffer).setUint32(8, n); return iv; };
const cost = typeof vkChannelCost === 'undefined' ? null : vkChannelCost;
const own = cost && new cost.DirectionKey(crypto.getRandomValues(new Uint8Array(32)), cost.Direction.Calls);
const ways = {
  channel: own && (async (text, n) => {
    const sealed = cost.sealText(own, n, JSON.stringify({ command: 'c', args: { text } }));
    JSON.parse(cost.openText(own, n, sealed));
  }),
  webcrypto: async (text, n) => {
    const iv = nonce(n);
    const plain = encoder.encode(JSON.stringify({ command: 'c', args: { text } }));
    const sealed = toBase64(new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, plain)));
    JSON.parse(decoder.decode(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, fromBase64(sealed))));
  },
  subtle: null,
  glue: async (text) => {
    const plain = encoder.encode(JSON.stringify({ command: 'c', args: { text } }));
    const sealed = toBase64(plain);
    JSON.parse(decoder.decode(fromBase64(sealed)));
  },
};
const result = {};
for (const [way, run] of Object.entries(ways)) {
  if (way !== 'subtle' && !run) continue;
  result[way] = {};
  for (const size of [64, 1024, 4096]) {
    const text = 'x'.repeat(size - 32);
    const bytes = encoder.encode(text);
    const rounds = 500;
    // Warm: the engine compiles a function fully only after many runs.
    for (let n = 0; n < 300; ++n) {
      if (run) await run(text, n);
    }
    const started = performance.now();
    for (let n = 0; n < rounds; ++n) {
      if (run) {
        await run(text, n);
      } else {
        const iv = nonce(n);
        const sealed = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, bytes);
        await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, sealed);
      }
    }
    result[way][size] = Math.round(((performance.now() - started) * 1000) / rounds);
  }
}
if (own) own.wipe();
return result;
