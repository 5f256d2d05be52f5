// Makes the committed watch-only export fixtures (exports.json) from the public BIP-39 test
// mnemonic "abandon ... about". Run with `npm ci && npm run make`; the output is committed and
// the tests never run this script. Keys, chain codes and fingerprints come from @scure/bip32, and
// each account's first receiving address from @scure/bip32 with Keccak-256 of @noble/hashes, so
// the tests compare the program's derivation with an independent one.
import { writeFileSync } from 'node:fs';
import { mnemonicToSeedSync } from '@scure/bip39';
import { HDKey } from '@scure/bip32';
import { keccak_256 } from '@noble/hashes/sha3';
import { secp256k1 } from '@noble/curves/secp256k1';
import { bytesToHex } from '@noble/hashes/utils';

const MNEMONIC =
  'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const master = HDKey.fromMasterSeed(mnemonicToSeedSync(MNEMONIC));
const H = 0x80000000;

// ---- a small CBOR writer: unsigned integers, bytes, texts, arrays, maps (in given order), tags
const head = (major, n) => {
  const m = major << 5;
  if (n < 24) return [m | n];
  if (n < 0x100) return [m | 24, n];
  if (n < 0x10000) return [m | 25, n >> 8, n & 0xff];
  return [m | 26, (n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
};
const cbor = (v) => {
  if (typeof v === 'number') return head(0, v);
  if (typeof v === 'boolean') return [v ? 0xf5 : 0xf4];
  if (typeof v === 'string') {
    const b = [...new TextEncoder().encode(v)];
    return [...head(3, b.length), ...b];
  }
  if (v instanceof Uint8Array) return [...head(2, v.length), ...v];
  if (v.tag !== undefined) return [...head(6, v.tag), ...cbor(v.item)];
  if (Array.isArray(v)) return [...head(4, v.length), ...v.flatMap(cbor)];
  if (v.map !== undefined) return [...head(5, v.map.length), ...v.map.flatMap(([k, x]) => [...cbor(k), ...cbor(x)])];
  throw new Error('unsupported value');
};

// ---- CRC-32 and minimal bytewords
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const WORDS = `able acid also apex aqua arch atom aunt away axis back bald barn belt beta bias
blue body brag brew bulb buzz calm cash cats chef city claw code cola cook cost crux curl cusp cyan
dark data days deli dice diet door down draw drop drum dull duty each easy echo edge epic even exam
exit eyes fact fair fern figs film fish fizz flap flew flux foxy free frog fuel fund gala game gear
gems gift girl glow good gray grim guru gush gyro half hang hard hawk heat help high hill holy hope
horn huts iced idea idle inch inky into iris iron item jade jazz join jolt jowl judo jugs jump junk
jury keep keno kept keys kick kiln king kite kiwi knob lamb lava lazy leaf legs liar limp lion list
logo loud love luau luck lung main many math maze memo menu meow mild mint miss monk nail navy need
news next noon note numb obey oboe omit onyx open oval owls paid part peck play plus poem pool pose
puff puma purr quad quiz race ramp real redo rich road rock roof ruby ruin runs rust safe saga scar
sets silk skew slot soap solo song stub surf swan taco task taxi tent tied time tiny toil tomb toys
trip tuna twin ugly undo unit urge user vast very veto vial vibe view visa void vows wall wand warm
wasp wave waxy webs what when whiz wolf work yank yawn yell yoga yurt zaps zero zest zinc zone zoom`.split(/\s+/);
const bytewords = (bytes) => {
  const c = crc32(bytes);
  const all = [...bytes, c >>> 24, (c >>> 16) & 0xff, (c >>> 8) & 0xff, c & 0xff];
  return all.map((b) => WORDS[b][0] + WORDS[b][3]).join('');
};

// ---- keys
const fingerprint = (k) => k.fingerprint >>> 0;
const eip55 = (pub) => {
  const addr = bytesToHex(keccak_256(pub.slice(1)).slice(12));
  const h = bytesToHex(keccak_256(new TextEncoder().encode(addr)));
  return '0x' + [...addr].map((c, i) => (parseInt(h[i], 16) >= 8 ? c.toUpperCase() : c)).join('');
};
const uncompressed = (key) => {
  // @scure/bip32 keeps the compressed key; its curve library gives the uncompressed form.
  return secp256k1.ProjectivePoint.fromHex(key.publicKey).toRawBytes(false);
};

const hdkey = ({ path, coin, name, note, children = true }) => {
  const k = master.derive(path);
  const components = path
    .split('/')
    .slice(1)
    .flatMap((c) => [parseInt(c, 10), c.endsWith("'")]);
  const map = [
    [3, k.publicKey],
    [4, k.chainCode],
  ];
  if (coin !== undefined) map.push([5, { tag: 305, item: { map: [[1, coin]] } }]);
  map.push([6, { tag: 304, item: { map: [[1, components], [2, fingerprint(master)]] } }]);
  if (children) map.push([7, { tag: 304, item: { map: [[1, [0, false, [], false]]] } }]);
  map.push([8, k.parentFingerprint >>> 0]);
  if (name !== undefined) map.push([9, name]);
  if (note !== undefined) map.push([10, note]);
  const first = k.deriveChild(0).deriveChild(0);
  return { value: { map }, first_address: eip55(uncompressed(first)), path };
};

const partTexts = (type, message, maxFragment) => {
  const seqLen = Math.ceil(message.length / maxFragment);
  const fragLen = Math.ceil(message.length / seqLen);
  const checksum = crc32(message);
  const texts = [];
  for (let n = 1; n <= seqLen; n++) {
    const data = new Uint8Array(fragLen);
    data.set(message.slice((n - 1) * fragLen, n * fragLen));
    const part = cbor([n, seqLen, message.length, checksum, data]);
    texts.push(`ur:${type}/${n}-${seqLen}/${bytewords(part)}`);
  }
  return texts;
};

const account = [
  hdkey({ path: "m/44'/60'/0'", coin: 60, name: 'Cold wallet' }),
  hdkey({ path: "m/44'/60'/1'", name: 'Savings' }),
  hdkey({ path: "m/84'/0'/0'", name: 'Bitcoin', children: false }),
  hdkey({ path: "m/44'/60'/2'", coin: 60, note: 'spare' }),
];
const accountBytes = new Uint8Array(
  cbor({ map: [[1, fingerprint(master)], [2, account.map((a) => ({ tag: 404, item: { tag: 303, item: a.value } }))]] }),
);
const accountParts = partTexts('crypto-account', accountBytes, 100);
if (accountParts.length < 5) throw new Error('the multi-part export needs at least five fragments');

// A frame of another export of the same type: another account, the same fragment layout.
const other = hdkey({ path: "m/44'/60'/7'", coin: 60, name: 'Other' });
const otherBytes = new Uint8Array(cbor({ map: [[1, 0x01020304], [2, [{ tag: 404, item: { tag: 303, item: other.value } }]]] }));
const foreign = partTexts('crypto-account', otherBytes, 100)[0];

const single = hdkey({ path: "m/44'/60'/0'", coin: 60, name: 'Cold wallet' });
const ngrave = hdkey({ path: "m/44'/60'/3'", name: 'NGRAVE ZERO' });
const single_bytes = new Uint8Array(cbor(single.value));
const ngrave_bytes = new Uint8Array(cbor(ngrave.value));

const out = {
  source: 'make-exports.mjs from the BIP-39 test mnemonic "abandon ... about"; keys by @scure/bip32',
  master_fingerprint: fingerprint(master).toString(16).padStart(8, '0'),
  hdkey: { cbor: bytesToHex(single_bytes), ur: `ur:crypto-hdkey/${bytewords(single_bytes)}`, first_address: single.first_address },
  ngrave_hdkey: { cbor: bytesToHex(ngrave_bytes), ur: `ur:crypto-hdkey/${bytewords(ngrave_bytes)}`, first_address: ngrave.first_address },
  account: {
    cbor: bytesToHex(accountBytes),
    accounts: account.map((a) => ({ path: a.path, first_address: a.first_address })),
    ur_parts: accountParts,
    foreign_part: foreign,
  },
  crypto_seed_ur: `ur:crypto-seed/${bytewords(new Uint8Array(cbor({ map: [[1, new Uint8Array(16).fill(0xc7)], [2, 18394]] })))}`,
};
writeFileSync(new URL('../exports.json', import.meta.url), JSON.stringify(out, null, 1) + '\n');
console.log(`${accountParts.length} account parts written`);
