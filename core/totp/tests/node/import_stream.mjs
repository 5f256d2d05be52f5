// Reads otpauth links the way the import does, but with Node's WHATWG URL parser and its
// URLSearchParams, and writes what each link gives.
//
//   node import_stream.mjs <inputs.json> <results.json>
//
// inputs: a JSON array of texts. results: {"results": [...]}, one object per input:
//   {"kind": "bare"}          not a link (the import reads it as a bare secret)
//   {"kind": "invalid-uri"}   Node's URL refuses it
//   {"kind": "not-totp"}      its host is not "totp"
//   {"kind": "no-secret"}     no non-empty secret parameter
//   {"kind": "ok", name, issuer, secret, digits, period, algorithm}
//     digits, period and algorithm as chosen before the secret is tried with them.
import fs from 'node:fs';

const [inputPath, outputPath] = process.argv.slice(2);
const inputs = JSON.parse(fs.readFileSync(inputPath, 'utf8'));

const whiteSpace = /\p{White_Space}/u;
const trim = (text) => {
  const chars = [...text];
  let start = 0;
  let end = chars.length;
  while (start < end && whiteSpace.test(chars[start])) start += 1;
  while (end > start && whiteSpace.test(chars[end - 1])) end -= 1;
  return chars.slice(start, end).join('');
};
// Trailing '=' are dropped when they are exactly the RFC 4648 padding of the characters before
// them ('-' not counted; lengths in UTF-8 bytes); any other '=' stays, and the decoder refuses it.
const dropPadding = (text) => {
  const tail = /=+$/.exec(text);
  if (!tail) return text;
  const data = text.slice(0, tail.index);
  if (data.includes('=')) return text;
  const want = { 2: 6, 4: 4, 5: 3, 7: 1 }[Buffer.byteLength(data.replace(/-/g, ''), 'utf8') % 8];
  return want === tail[0].length ? data : text;
};
const normalizeSecret = (text) => dropPadding(text.replace(/\p{White_Space}/gu, '').toUpperCase());
const asciiUpper = (text) => text.replace(/[a-z]/g, (c) => c.toUpperCase());
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

// %XX escapes to bytes, then UTF-8 with U+FFFD for ill-formed sequences.
function percentDecode(text) {
  const bytes = Buffer.from(text, 'utf8');
  const out = [];
  const hex = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
  for (let i = 0; i < bytes.length; i += 1) {
    if (bytes[i] === 0x25 && i + 2 < bytes.length && hex(bytes[i + 1]) && hex(bytes[i + 2])) {
      out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
      i += 2;
    } else {
      out.push(bytes[i]);
    }
  }
  return new TextDecoder('utf-8', { fatal: false, ignoreBOM: true }).decode(Uint8Array.from(out));
}

// An unsigned 32-bit decimal number with an optional leading '+', or null.
function readU32(text) {
  if (!/^\+?[0-9]+$/.test(text)) return null;
  const value = BigInt(text);
  return value <= 0xffffffffn ? Number(value) : null;
}

function splitLabel(label) {
  let rest = label.replace(/^\/+/, '');
  rest = trim(rest);
  if (rest === '') return { issuer: null, account: 'Authenticator' };
  const colon = rest.indexOf(':');
  if (colon < 0) return { issuer: null, account: rest };
  const before = trim(rest.slice(0, colon));
  const after = trim(rest.slice(colon + 1));
  if (after === '') return { issuer: null, account: before };
  return { issuer: before === '' ? null : before, account: after };
}

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

function read(input) {
  const trimmed = trim(input);
  if (trimmed === '') return { kind: 'empty' };
  if ([...trimmed].length < 10 || asciiLower(trimmed.slice(0, 10)) !== 'otpauth://') {
    return { kind: 'bare' };
  }
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return { kind: 'invalid-uri' };
  }
  if (asciiLower(url.hostname) !== 'totp') return { kind: 'not-totp' };
  let secret = '';
  let queryIssuer = null;
  let algorithm = null;
  let digits;
  let period;
  for (const [name, value] of new URLSearchParams(url.search)) {
    const key = name.toLowerCase();
    if (key === 'secret') {
      const cleaned = normalizeSecret(value);
      if (cleaned !== '') secret = cleaned;
    } else if (key === 'issuer') {
      const v = trim(value);
      if (v !== '') queryIssuer = v;
    } else if (key === 'algorithm') {
      const v = asciiUpper(trim(value));
      if (v === 'SHA1' || v === 'SHA256' || v === 'SHA512') algorithm = v;
    } else if (key === 'digits') {
      digits = readU32(value);
    } else if (key === 'period') {
      period = readU32(value);
    }
  }
  const label = splitLabel(percentDecode(url.pathname));
  const issuer = queryIssuer ?? label.issuer;
  const name = trim(label.account) !== '' ? label.account : issuer ?? 'Authenticator';
  if (secret === '') return { kind: 'no-secret' };
  return {
    kind: 'ok',
    name,
    issuer,
    secret,
    digits: digits == null ? 6 : clamp(digits, 6, 10),
    period: period == null ? 30 : clamp(period, 15, 120),
    algorithm: algorithm ?? 'SHA1',
  };
}

fs.writeFileSync(outputPath, JSON.stringify({ results: inputs.map(read) }));
