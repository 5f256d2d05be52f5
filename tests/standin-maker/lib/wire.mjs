// The byte-level forms the maker's API host shares with the program: binding texts, device
// binding proofs, wrapped key shares, rebind proofs, attempt tokens and signed replies. Written
// from the published forms alone, so that a test against this stand-in checks the program's
// side rather than agreeing with itself.

import crypto from 'node:crypto';
import { blake3 } from '@noble/hashes/blake3.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const utf8 = (text) => Buffer.from(text, 'utf8');

export const SHARE_WRAP_LABEL = utf8('vornakite.stegoseal.generation-share.wrap.v1');
export const SHARE_AAD_LABEL = utf8('vornakite.stegoseal.generation-share.aad.v1');
export const REBIND_PROOF_LABEL = utf8('vornakite.stegoseal.rebind-proof.v1');
export const ATTEMPT_LABEL = utf8('vornakite.stegoseal.attempt.v3');
export const DEVICE_MESSAGE_PREFIX = 'vornakite-device-binding-v1:';
export const REBIND_CHALLENGE_GENERATION = (1n << 64n) - 1n;

// Signature prefix and payload purpose of each signed reply kind.
export const DOMAINS = {
  rebind: { prefix: 'vornakite-stegoseal-rebind-v2:', purpose: 'vornakite_stegoseal_rebind_v2' },
  unlock: { prefix: 'vornakite-stegoseal-unlock-v3:', purpose: 'vornakite_stegoseal_unlock_v3' },
  enroll: { prefix: 'vornakite-stegoseal-enroll-v2:', purpose: 'vornakite_stegoseal_enroll_v2' },
  // Replies the program never reads (attempt reports, failure records): signed all the same.
  placeholder: { prefix: 'vornakite-standin-placeholder-v1:', purpose: 'vornakite_standin_placeholder_v1' },
};

// ---- Base64 and hex ---------------------------------------------------------------------------

const STRICT_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Standard base64 with required padding and no stray bits; null for anything else.
export function decodeB64Strict(text) {
  if (typeof text !== 'string' || !STRICT_B64.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const hex = (bytes) => Buffer.from(bytes).toString('hex');

function u64le(value) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64LE(BigInt(value));
  return out;
}

// ---- Binding texts and challenges -------------------------------------------------------------

function escapeBindingString(text) {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (code === 0x08) out += '\\b';
    else if (code === 0x09) out += '\\t';
    else if (code === 0x0a) out += '\\n';
    else if (code === 0x0c) out += '\\f';
    else if (code === 0x0d) out += '\\r';
    else if (code < 0x20) out += '\\u00' + code.toString(16).padStart(2, '0');
    else out += ch;
  }
  return out + '"';
}

// A compact JSON array of texts (escaped) and unsigned integers (BigInt, written in decimal).
export function bindingText(elements) {
  return '[' + elements.map((e) => (typeof e === 'bigint' ? e.toString(10) : escapeBindingString(e))).join(',') + ']';
}

export function taggedBlake3Hex(label, value) {
  return hex(blake3(utf8(`vornakite:${label}:${value}`)));
}

// ---- Device binding proofs ---------------------------------------------------------------------

const P256_SPKI_PREFIX = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');

// Checks a device binding proof made over `bindingText` under `label`. Returns
// { fingerprint } or { error } naming what failed.
export function verifyDeviceProof(proofText, label, text) {
  let proof;
  try {
    proof = JSON.parse(proofText);
  } catch {
    return { error: 'device proof is not JSON' };
  }
  if (proof === null || typeof proof !== 'object' || Array.isArray(proof)) {
    return { error: 'device proof is not an object' };
  }
  if (proof.version !== 'vornakite_bind_v3' || proof.alg !== 'ecdsa-p256') {
    return { error: 'device proof has another version or algorithm' };
  }
  const point = decodeB64Strict(proof.device_pubkey_b64);
  if (!point || point.length !== 65 || point[0] !== 0x04) {
    return { error: 'device public key is not an uncompressed P-256 point' };
  }
  if (proof.challenge !== taggedBlake3Hex(label, text)) {
    return { error: 'device proof signs another request' };
  }
  const signature = decodeB64Strict(proof.signature_b64);
  if (!signature) return { error: 'device signature is not base64' };
  let key;
  try {
    key = crypto.createPublicKey({ key: Buffer.concat([P256_SPKI_PREFIX, point]), format: 'der', type: 'spki' });
  } catch {
    return { error: 'device public key is not on the curve' };
  }
  const message = utf8(DEVICE_MESSAGE_PREFIX + proof.challenge);
  let good = false;
  try {
    good = crypto.verify('sha256', message, { key, dsaEncoding: 'der' }, signature);
  } catch {
    good = false;
  }
  if (!good) return { error: 'device signature does not verify' };
  return { fingerprint: hex(blake3(point)) };
}

// ---- Key shares --------------------------------------------------------------------------------

export function x25519PublicFromRaw(raw) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(raw).toString('base64url') },
    format: 'jwk',
  });
}

export function rawPublic(keyObject) {
  return Buffer.from(keyObject.export({ format: 'jwk' }).x, 'base64url');
}

// Seals a 32-byte secret to the carrier's X25519 key for one generation: version 1, the
// ephemeral public key, then nonce, ciphertext and tag of XChaCha20-Poly1305 (105 bytes).
export function wrapGenerationShare(share, recipientPublic, handle, generation) {
  const ephemeral = crypto.generateKeyPairSync('x25519');
  const ephemeralPublic = rawPublic(ephemeral.publicKey);
  const shared = crypto.diffieHellman({
    privateKey: ephemeral.privateKey,
    publicKey: x25519PublicFromRaw(recipientPublic),
  });
  if (shared.every((b) => b === 0)) throw new Error('carrier key is a low-order point');
  const gen = u64le(generation);
  const salt = Buffer.concat([handle, gen]);
  const info = Buffer.concat([SHARE_WRAP_LABEL, ephemeralPublic, Buffer.from(recipientPublic)]);
  const key = Buffer.from(crypto.hkdfSync('sha512', shared, salt, info, 32));
  shared.fill(0);
  const aad = Buffer.concat([SHARE_AAD_LABEL, handle, gen, ephemeralPublic]);
  const nonce = crypto.randomBytes(24);
  const sealed = xchacha20poly1305(key, nonce, aad).encrypt(share);
  key.fill(0);
  return Buffer.concat([Buffer.from([1]), ephemeralPublic, nonce, Buffer.from(sealed)]);
}

// The opening side, for tests of the stand-in itself.
export function unwrapGenerationShare(secretKeyObject, handle, generation, envelope) {
  if (envelope.length !== 105 || envelope[0] !== 1) throw new Error('generation-share envelope invalid');
  const ephemeralPublic = envelope.subarray(1, 33);
  const own = rawPublic(crypto.createPublicKey(secretKeyObject));
  const shared = crypto.diffieHellman({ privateKey: secretKeyObject, publicKey: x25519PublicFromRaw(ephemeralPublic) });
  const gen = u64le(generation);
  const key = crypto.hkdfSync('sha512', shared, Buffer.concat([handle, gen]),
    Buffer.concat([SHARE_WRAP_LABEL, ephemeralPublic, own]), 32);
  const aad = Buffer.concat([SHARE_AAD_LABEL, handle, gen, ephemeralPublic]);
  return Buffer.from(xchacha20poly1305(new Uint8Array(key), envelope.subarray(33, 57), aad).decrypt(envelope.subarray(57)));
}

export function rebindProof(challengeSecret, handle, a, b) {
  const lengthOf = (bytes) => u64le(bytes.length);
  const input = Buffer.concat([REBIND_PROOF_LABEL, handle, lengthOf(a), a, lengthOf(b), b]);
  return Buffer.from(blake3(input, { key: challengeSecret }));
}

// ---- Attempt tokens ----------------------------------------------------------------------------

export function attemptMessage(handle, attemptId, openVerifyKey, killVerifyKey) {
  const id = utf8(attemptId);
  const length = Buffer.alloc(4);
  length.writeUInt32LE(id.length);
  return Buffer.concat([ATTEMPT_LABEL, handle, length, id, openVerifyKey, killVerifyKey]);
}

const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

export function ed25519PublicFromRaw(raw) {
  return crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
}

export function ed25519Verifies(rawPublicKey, message, signature) {
  if (signature.length !== 64) return false;
  try {
    return crypto.verify(null, message, ed25519PublicFromRaw(rawPublicKey), signature);
  } catch {
    return false;
  }
}

// ---- Signed replies ----------------------------------------------------------------------------

// Compact JSON with BigInt members written as plain decimal numbers.
export function payloadText(payload) {
  const marker = '\u0000bigint:';
  const text = JSON.stringify(payload, (_, value) => (typeof value === 'bigint' ? marker + value.toString(10) : value));
  return text.replace(/"\\u0000bigint:(\d+)"/g, '$1');
}

export function signedReply(domain, payload, signingKey) {
  const text = typeof payload === 'string' ? payload : payloadText(payload);
  const signature = crypto.sign(null, Buffer.concat([utf8(domain.prefix), utf8(text)]), signingKey);
  return { signed_payload: text, signature_b64: b64(signature) };
}
