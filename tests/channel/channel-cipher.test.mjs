// The channel script's AES-256-GCM, taken from the shell's header as the page runs it: the AES-256
// cases of the GCM reference vectors (96-bit nonces), agreement with WebCrypto on random keys,
// nonces, texts and labels of every length around the block size, and refusal of any changed
// byte, a wrong nonce or a wrong label.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { randomBytes, webcrypto } from 'node:crypto';
import test from 'node:test';

const header = readFileSync(new URL('../../app/gui/bridge.hpp', import.meta.url), 'utf8');
const found = /\/\/ channel cipher: begin\n([\s\S]*?)\n *\/\/ channel cipher: end/.exec(header);
assert.ok(found, 'the cipher is in the header');
const channelCipher = new Function(`${found[1]}; return channelCipher;`)();

const hex = (text) => Uint8Array.from(text.match(/../g) || [], (pair) => parseInt(pair, 16));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

const K = 'feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308';
const P = 'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24' +
    '49a6b525b16aedf5aa0de657ba637b391aafd255';
const C = '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056' +
    '828838c5f61e6393ba7a0abcc9f662';
const vectors = [
  { key: '0'.repeat(64), iv: '0'.repeat(24), plain: '', aad: '', sealed: '530f8afbc74536b9a963b4f1c4cb738b' },
  { key: '0'.repeat(64), iv: '0'.repeat(24), plain: '0'.repeat(32), aad: '',
    sealed: 'cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919' },
  { key: K, iv: 'cafebabefacedbaddecaf888', plain: P, aad: '',
    sealed: `${C}898015adb094dac5d93471bdec1a502270e3cc6c` },
  { key: K, iv: 'cafebabefacedbaddecaf888', plain: P.slice(0, 120),
    aad: 'feedfacedeadbeeffeedfacedeadbeefabaddad2', sealed: `${C}76fc6ece0f4e1768cddf8853bb2d551b` },
];

test('the AES-256 reference vectors seal and open', () => {
  for (const v of vectors) {
    const key = channelCipher.key(hex(v.key));
    const sealed = key.seal(hex(v.iv), hex(v.plain), hex(v.aad));
    assert.equal(toHex(sealed), v.sealed);
    assert.equal(toHex(key.open(hex(v.iv), hex(v.sealed), hex(v.aad))), v.plain);
  }
});

test('sealing agrees with WebCrypto both ways on random inputs', async () => {
  const lengths = [0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 255, 256, 1000, 4095, 4096, 4097, 70000];
  for (const length of lengths) {
    const raw = randomBytes(32);
    const iv = randomBytes(12);
    const plain = randomBytes(length);
    const aad = randomBytes(length % 50);
    const reference = await webcrypto.subtle.importKey('raw', raw, 'AES-GCM', false,
                                                       ['encrypt', 'decrypt']);
    const params = { name: 'AES-GCM', iv, additionalData: aad };
    const expected = new Uint8Array(await webcrypto.subtle.encrypt(params, reference, plain));
    const key = channelCipher.key(new Uint8Array(raw));
    const sealed = key.seal(new Uint8Array(iv), new Uint8Array(plain), new Uint8Array(aad));
    assert.equal(toHex(sealed), toHex(expected), `length ${length}`);
    assert.equal(toHex(key.open(new Uint8Array(iv), expected, new Uint8Array(aad))), toHex(plain));
    const back = new Uint8Array(await webcrypto.subtle.decrypt(params, reference, sealed));
    assert.equal(toHex(back), toHex(plain));
  }
});

test('a changed byte, nonce or label does not open, and a wiped key opens nothing', () => {
  const key = channelCipher.key(new Uint8Array(randomBytes(32)));
  const iv = new Uint8Array(12);
  iv[11] = 7;
  const aad = new TextEncoder().encode('vornakite.page-channel.answers.v1');
  const sealed = key.seal(iv, new Uint8Array(randomBytes(40)), aad);
  for (let i = 0; i < sealed.length; ++i) {
    const changed = sealed.slice();
    changed[i] ^= 0x01;
    assert.equal(key.open(iv, changed, aad), null, `byte ${i}`);
  }
  const next = iv.slice();
  next[11] = 8;
  assert.equal(key.open(next, sealed, aad), null);
  assert.equal(key.open(iv, sealed, new TextEncoder().encode('vornakite.page-channel.events.v1')), null);
  assert.equal(key.open(iv, sealed.subarray(0, 15), aad), null);
  assert.notEqual(key.open(iv, sealed, aad), null);
  key.wipe();
  assert.equal(key.open(iv, sealed, aad), null);
});
