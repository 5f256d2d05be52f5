#!/usr/bin/env node
// Commands that need an open vault, through the real dispatcher of a freshly started program
// (locked, no vault open), called over the end-to-end harness's invoke endpoint: the TOTP import
// parses without a session and the other TOTP commands refuse; the preview commands refuse or
// answer as for an unknown token; out-of-range arguments are refused before any body runs.
// Usage: node locked-commands.mjs <vk-e2e-harness>
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';

import { makeScratch, post, startHarness, stopHarness } from './lib/harness-process.mjs';

const harnessPath = process.argv[2];
if (!harnessPath || !existsSync(harnessPath)) {
  console.error('usage: locked-commands.mjs <vk-e2e-harness>');
  process.exit(2);
}

const NOT_AUTHENTICATED = { code: 'VALIDATION_ERROR', message: 'Validation error: Not authenticated. Please log in first.' };
const SECRET = 'JBSWY3DPEHPK3PXP';

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

const scratch = makeScratch();
const { child, base } = await startHarness(harnessPath, scratch);
const invoke = (command, args) => post(base, `/__vk/invoke/${command}`, args);
try {
  await check('parse_totp_import answers without a session, in the documented key order', async () => {
    const answer = await invoke('parse_totp_import', {
      input: `otpauth://totp/GitHub:alice?secret=${SECRET}&issuer=GitHub`,
    });
    assert.deepEqual(answer, {
      ok: true,
      value: {
        name: 'alice', secret: SECRET, issuer: 'GitHub', digits: 6, period: 30, algorithm: 'SHA1',
        domain: 'github.com', domainAutoDetected: true,
      },
    });
    assert.deepEqual(Object.keys(answer.value),
      ['name', 'secret', 'issuer', 'digits', 'period', 'algorithm', 'domain', 'domainAutoDetected']);
  });

  await check('parse_totp_import failures', async () => {
    const cases = [
      ['  ', { code: 'VALIDATION_ERROR', message: 'Validation error: Import is empty' }],
      [`otpauth://hotp/a?secret=${SECRET}`, { code: 'VALIDATION_ERROR', message: 'Validation error: Only TOTP URIs are supported' }],
      ['otpauth://totp:x/a', { code: 'VALIDATION_ERROR', message: 'Validation error: Invalid otpauth URI' }],
    ];
    for (const [input, error] of cases) {
      assert.deepEqual(await invoke('parse_totp_import', { input }), { ok: false, error }, input);
    }
    const invalid = await invoke('parse_totp_import', { input: 'ABC' });
    assert.equal(invalid.ok, false);
    assert.equal(invalid.error.message, 'Invalid TOTP secret');
    const wrongType = await invoke('parse_totp_import', { input: 5 });
    assert.equal(wrongType.ok, false);
    assert.equal(typeof wrongType.error, 'string', 'an argument error is a plain text');
  });

  await check('the other seven commands refuse while locked', async () => {
    const calls = [
      ['add_totp_secret', { request: { name: 'n', secret: SECRET } }],
      ['list_totp_entries', {}],
      ['delete_totp_entry', { id: 'x' }],
      ['set_totp_domain', { id: 'x', domain: 'x.com' }],
      ['set_totp_favorite', { id: 'x', favorite: true }],
      ['get_totp_code', { id: 'x' }],
      ['get_totp_for_url', { url: 'https://x.com' }],
    ];
    for (const [command, args] of calls) {
      assert.deepEqual(await invoke(command, args), { ok: false, error: NOT_AUTHENTICATED }, command);
    }
  });

  await check('digits 4294967302 is an argument error, not a refusal of the session', async () => {
    const answer = await invoke('add_totp_secret', { request: { name: 'n', secret: SECRET, digits: 4294967302 } });
    assert.deepEqual(answer, {
      ok: false,
      error: 'invalid args `request` for command `add_totp_secret`: invalid value: integer `4294967302`, expected u32',
    });
  });

  await check('preview commands while locked', async () => {
    const NOT_AVAILABLE = { code: 'VALIDATION_ERROR', message: 'Validation error: Preview not available or expired.' };
    const calls = [
      ['close_preview', { token: 'unknown' }, { ok: true, value: null }],
      ['read_preview_text', { token: 'unknown' }, { ok: false, error: NOT_AVAILABLE }],
      ['open_preview', { vaultPath: '/a.png' }, { ok: false, error: NOT_AUTHENTICATED }],
      ['render_pdf_preview_page', { token: 'unknown', pageIndex: 0 }, { ok: false, error: NOT_AUTHENTICATED }],
      ['open_remuxed_video_preview', { vaultPath: '/a.mkv' }, { ok: false, error: NOT_AUTHENTICATED }],
      ['open_decoded_audio_preview', { vaultPath: '/a.flac' }, { ok: false, error: NOT_AUTHENTICATED }],
      ['list_preview_archive', { vaultPath: '/a.zip' }, { ok: false, error: NOT_AUTHENTICATED }],
    ];
    for (const [command, args, expected] of calls) {
      assert.deepEqual(await invoke(command, args), expected, command);
    }
  });

  await check('a page index outside 0..65535 or not whole is an argument error', async () => {
    for (const pageIndex of [65536, -1, 1.5]) {
      const answer = await invoke('render_pdf_preview_page', { token: 'unknown', pageIndex });
      assert.equal(answer.ok, false, String(pageIndex));
      assert.equal(typeof answer.error, 'string', `${pageIndex}: an argument error is a plain text`);
      assert.match(answer.error, /^invalid args `pageIndex` for command `render_pdf_preview_page`/, String(pageIndex));
    }
  });
} finally {
  await stopHarness(child);
  rmSync(scratch, { recursive: true, force: true });
}

const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed || results.length === 0 ? 1 : 0);
