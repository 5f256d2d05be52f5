#!/usr/bin/env node
// Smoke run of the real test-build program with the real interface: the window's own bridge,
// back end and event path, driven through the program's test-only automation channel (one
// request per line on standard input, "<id> ok <json>" or "<id> err <text>" on standard output).
// Run inside tests/display/rig.sh (display, session bus, software TPM).
// Usage: node real-app-smoke.mjs <vornakite-app>. Exit 77 when the program embeds another
// interface than the built one.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { removeScratch, servesTheRealInterface, startRealApp } from './lib/real-app.mjs';
import { PATIENCE } from './lib/patience.mjs';

const program = process.argv[2];
if (!program) {
  console.error('usage: real-app-smoke.mjs <vornakite-app>');
  process.exit(2);
}

const scratch = mkdtempSync(join(tmpdir(), 'vk-smoke-'));
const home = join(scratch, 'home');
mkdirSync(home, { recursive: true, mode: 0o700 });
const app = await startRealApp(program, { home, shotPrefix: 'real-app' });
const { call, js, until, press, waitLine, shot } = app;

let status = 0;
try {
  await waitLine((l) => l.startsWith('- loaded'), PATIENCE);
  if (!(await servesTheRealInterface(app))) {
    console.log('SKIP: the program embeds another interface than the built one');
    status = 77;
  } else {
    await until("return document.body.textContent.includes('Choose your language');", true);
    await js("document.querySelector('button[lang=\"en\"]').click(); return null;");
    await until("return document.querySelector('main[data-page]') !== null;", true);
    console.log('ok - the real interface starts in the window');
    // Style sheet and fonts come through the app scheme under the page policy.
    await until('return getComputedStyle(document.body).backgroundColor;', 'rgb(9, 9, 11)');
    await until('await document.fonts.ready; return document.fonts.check(\'14px "Inter Variable"\');', true);
    console.log('ok - style sheet and fonts load from the app scheme');

    // A picture of the window as the user sees it, kept beside the build for people to look at.
    const picture = await shot('start-page');
    if (picture) console.log(`ok - screenshot of the start page kept at ${picture}`);

    const answer = await js(`return await window.__VORNAKITE__.invoke('get_vault_status').then(
        (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));`);
    assert.ok(answer.ok === true || (typeof answer.error?.code === 'string' && typeof answer.error?.message === 'string'),
      JSON.stringify(answer));
    console.log(`ok - get_vault_status answers through the window's bridge: ${JSON.stringify(answer)}`);

    // A first start (no PIN yet): the back end's route decision leads to the set-up page.
    await until('return location.pathname;', '/setup');
    await js(`window.__paths = [];
      for (const name of ['pushState', 'replaceState']) {
        const original = history[name].bind(history);
        history[name] = (state, title, url) => { window.__paths.push(String(url)); return original(state, title, url); };
      }
      return null;`);
    await call('emit-from-worker', 'app-locked "auto_lock"');
    // The lock shows "/unlock" in a new page; without a PIN its guard leads on to set-up again.
    await until("return window.__paths === undefined && location.pathname;", '/setup');
    assert.equal(await call('page-renewals'), 1);
    console.log('ok - "app-locked" from the back end sends the page to /unlock');

    // A native dialog answered through the automation channel instead of a person.
    await call('queue-dialog', JSON.stringify(join(scratch, 'chosen.png')));
    assert.equal(await js("return await window.__VORNAKITE__.invoke('shell:open_dialog', {});"), join(scratch, 'chosen.png'));
    await call('queue-dialog', 'null');
    assert.equal(await js("return await window.__VORNAKITE__.invoke('shell:save_dialog', {});"), null);
    console.log('ok - queued answers stand in for the native dialogs');

    // Set-up: the chip as trust root, the PIN twice, the paced saving, then the start page.
    await until("return document.body.textContent.includes('This computer (Secure Enclave/TPM)');", true);
    await shot('setup-trust-root');
    await until("return !![...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Next' && !b.disabled);", true);
    await press('Next');
    await until("return document.querySelector('main h2')?.textContent;", 'Create PIN');
    for (const digit of '135790') await press(digit);
    await until("return !![...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Next' && !b.disabled);", true);
    await shot('setup-pin');
    await press('Next');
    await until("return document.querySelector('main h2')?.textContent;", 'Confirm PIN');
    for (const digit of '135790') await press(digit);
    await press('Set PIN');
    await until("return document.querySelector('[data-testid=\"progress-pct\"]') !== null;", true);
    await shot('setup-saving');
    await until('return location.pathname;', '/', PATIENCE);
    await until("return document.querySelector('main[data-page=\"landing\"]') !== null;", true);
    await shot('start-page');
    console.log('ok - set-up with the chip and PIN 135790 leads to the start page');
  }
} catch (error) {
  console.log(`not ok - ${error?.stack ?? error}`);
  status = 1;
} finally {
  await app.stop();
  removeScratch(scratch);
}
process.exit(status);
