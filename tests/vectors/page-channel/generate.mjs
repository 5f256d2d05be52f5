// Writes vectors.json: one page channel agreed and used with Node's crypto (OpenSSL), the
// reference both sides of the channel are checked against: the page's module (ui/tests) and the
// program's (app/tests). A fresh pair of P-256 keys each run; the texts are fixed.
//   node tests/vectors/page-channel/generate.mjs
import { createCipheriv, createECDH, hkdfSync } from 'node:crypto';
import { writeFileSync } from 'node:fs';

const labels = [
  'vornakite.page-channel.calls.v2',
  'vornakite.page-channel.answers.v2',
  'vornakite.page-channel.events.v2',
];
const page = createECDH('prime256v1');
page.generateKeys();
const program = createECDH('prime256v1');
program.generateKeys();
const pagePublic = page.getPublicKey();
const programPublic = program.getPublicKey();
const shared = page.computeSecret(programPublic);
const salt = Buffer.concat([pagePublic, programPublic]);
const keys = labels.map((label) => Buffer.from(hkdfSync('sha256', shared, salt, label, 32)));

const nonceOf = (n) => {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt(n), 4);
  return nonce;
};
const seal = (direction, n, text) => {
  const cipher = createCipheriv('chacha20-poly1305', keys[direction], nonceOf(n), { authTagLength: 16 });
  cipher.setAAD(Buffer.from(labels[direction]));
  const body = Buffer.concat([cipher.update(Buffer.from(text, 'utf8')), cipher.final(), cipher.getAuthTag()]);
  return body.toString('base64');
};
// Texts of the lengths around a ChaCha20 block and a Poly1305 block, and text beyond ASCII.
const texts = [
  [
    '{"command":"get_vault_status","args":{}}',
    `{"command":"save_note","args":{"text":"${'n'.repeat(64)}"}}`,
    '{"command":"rename","args":{"name":"Größe – 鍵 🔑"}}',
    '',
  ],
  ['{"ok":true,"value":{"isUnlocked":false}}', `{"ok":true,"value":"${'a'.repeat(200)}"}`, '{"ok":false,"error":"Command Nope not found"}'],
  ['["app-locked","auto_lock",true]', '["fixture-event",{"round":1}]'],
];
const vectors = {
  comment: 'One page channel from Node crypto (OpenSSL): generate.mjs. pagePrivate is the private scalar of the page key (base64url, the d of a JWK), so that the page module runs the whole agreement; texts[d][n] is text number n of direction d (calls, answers, events).',
  labels,
  pagePrivate: page.getPrivateKey().toString('base64url'),
  pagePublic: pagePublic.toString('base64'),
  programPublic: programPublic.toString('base64'),
  shared: shared.toString('hex'),
  keys: keys.map((key) => key.toString('hex')),
  texts: texts.map((list, direction) => list.map((plain, n) => ({ plain, sealed: seal(direction, n, plain) }))),
};
writeFileSync(new URL('./vectors.json', import.meta.url), `${JSON.stringify(vectors, null, 1)}\n`);
