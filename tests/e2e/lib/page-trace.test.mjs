// What a failed Chromium journey prints of a page's commands: every secret the page sends or
// gets, in the shapes the interface's commands use, is masked; what tells the commands apart
// (ids, paths, error texts) stays readable.
//
//   node --test tests/e2e/lib/page-trace.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { commandLines } from './page-trace.mjs';

const TOTP_SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DP';
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

const cases = [
  { what: 'a password argument', command: 'check_strength', args: { password: 'hunter2-Secret' }, secrets: ['hunter2-Secret'] },
  { what: 'both PINs of a change', command: 'change_pin', args: { oldPin: '135790', newPin: '246801' }, secrets: ['135790', '246801'] },
  {
    what: 'an entry with a password and secret custom fields',
    command: 'create_entry',
    args: { request: { name: 'Mail', username: 'alice', password: 'pw-in-entry', customFields: [{ label: 'PIN', value: '9921', kind: 'password', sensitive: true }] } },
    secrets: ['pw-in-entry', '9921'],
    shown: ['Mail', 'alice'],
  },
  { what: 'a TOTP secret in a request', command: 'add_totp_secret', args: { request: { name: 'GitHub', secret: TOTP_SECRET } }, secrets: [TOTP_SECRET], shown: ['GitHub'] },
  {
    what: 'an otpauth link handed over to be read',
    command: 'parse_totp_import',
    args: { input: `otpauth://totp/GitHub:alice?secret=${TOTP_SECRET}&issuer=GitHub` },
    answer: { ok: true, value: { secret: TOTP_SECRET, issuer: 'GitHub' } },
    secrets: [TOTP_SECRET],
  },
  {
    what: 'a bare TOTP key handed over to be read',
    command: 'parse_totp_import',
    args: { input: TOTP_SECRET },
    secrets: [TOTP_SECRET],
  },
  {
    what: 'an otpauth link kept under a harmless name',
    command: 'create_entry',
    args: { request: { name: 'GitHub', url: `otpauth://totp/GitHub:alice?secret=${TOTP_SECRET}` } },
    secrets: [TOTP_SECRET],
    shown: ['GitHub'],
  },
  { what: 'a recovery phrase argument', command: 'unlock_login_with_recovery_phrase', args: { phrase: PHRASE }, secrets: ['abandon', 'accident'] },
  {
    what: 'recovery words in an answer',
    command: 'reveal_enrolled_recovery_phrase',
    args: { locale: 'en' },
    answer: { ok: true, value: { words: PHRASE.split(' ') } },
    secrets: ['abandon', 'accident'],
  },
  { what: 'a password read back', command: 'get_entry_password', args: { id: 'e-1' }, answer: { ok: true, value: 'read-back-pw' }, secrets: ['read-back-pw'], shown: ['e-1'] },
  {
    what: 'a hidden vault opened by password',
    command: 'open_hidden_vault',
    args: { request: { path: '/home/u/Vault.vhd', password: 'vault-pass' } },
    secrets: ['vault-pass'],
    shown: ['/home/u/Vault.vhd'],
  },
  { what: 'a text copied', command: 'copy_sensitive_text', args: { text: 'copied-secret' }, secrets: ['copied-secret'] },
  {
    what: 'a refusal',
    command: 'walletlink_confirm_import',
    args: { acknowledged: true },
    answer: { ok: false, error: { code: 'VALIDATION_ERROR', message: 'No import awaiting confirmation' } },
    secrets: [],
    shown: ['No import awaiting confirmation'],
  },
];

test('the printed commands mask every secret and keep what tells them apart', () => {
  for (const c of cases) {
    const entry = { command: c.command, args: c.args, ...(c.answer ? { answer: c.answer, sentAt: 1, answeredAt: 2 } : {}) };
    const printed = commandLines([entry]).join('\n');
    assert.ok(printed.includes(c.command), `${c.what}: ${printed}`);
    for (const secret of c.secrets) assert.ok(!printed.includes(secret), `${c.what}: "${secret}" is printed: ${printed}`);
    for (const text of c.shown ?? []) assert.ok(printed.includes(text), `${c.what}: "${text}" is missing: ${printed}`);
  }
});
