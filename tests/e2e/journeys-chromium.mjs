#!/usr/bin/env node
// The journeys from a first start to the open vault, in headless Chromium against the real back
// end: the harness (vk-e2e-harness) with the network helper and the stand-in maker server, under
// tests/display/rig.sh, whose software TPM stands in for the chip.
//
//   node journeys-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
// Journeys run in order and each starts where the last one ended; after a failed one the rest are
// reported as not run.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { post } from './lib/harness-process.mjs';
import { chromiumOrSkip, journeyRunner, runOnPage, startInstance } from './lib/chromium-run.mjs';
import { noisePng } from './lib/png.mjs';
import { firstStart } from './lib/onboarding.mjs';
import { signInSteps, watchAnswers } from './lib/sign-in.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const browser = chromiumOrSkip('journeys-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [harnessPath, helperPath]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const TAGS = 'Work; Private,,Bank';

const runner = journeyRunner();
const { journey } = runner;

const instance = await startInstance({ harnessPath, helperPath });
const { scratch, standin } = instance;
await runOnPage(instance, { ...browser, runner }, ({ page, policyViolations, pageErrors }) =>
  runJourneys(instance.base, page, policyViolations, pageErrors),
);

async function runJourneys(base, page, policyViolations, pageErrors) {
  const { main, dialog, atPath, pressPad, picture, steps } = firstStart({ page, base, scratch, PIN, MASTER });
  const finalizes = watchAnswers(page, 'finalize_login_stego_auth');

  await journey('first start: "/setup" with PIN 135790 twice leads to the start page', steps.setUp);

  const control = `http://127.0.0.1:${standin.info.control_port}`;
  await journey('creation while the stand-in maker server drops connections shows the online text', async () => {
    const offline = join(scratch, 'offline.png');
    writeFileSync(offline, noisePng(2100, 2100));
    const scripted = await fetch(control + '/script', {
      method: 'POST',
      body: JSON.stringify({ path: '/api/v2/stegoseal/carriers/enroll', drop: true, count: 20 }),
    });
    assert.equal(scripted.ok, true, await scripted.text());
    try {
      await post(base, '/__vk/test/dialog', offline);
      await main.getByRole('tab', { name: 'Create' }).click();
      await main.getByRole('button', { name: 'Browse' }).click();
      await main.getByText('offline.png').waitFor({ timeout: PATIENCE });
      await main.getByPlaceholder('Minimum 8 characters').fill(MASTER);
      await main.getByPlaceholder('Repeat password').fill(MASTER);
      await main.getByRole('button', { name: 'Create Login File' }).click();
      await main
        .getByRole('alert')
        .filter({ hasText: 'Creating a login file needs a short connection. Please go online and try again.' })
        .waitFor({ timeout: PATIENCE });
      const log = await (await fetch(control + '/log')).json();
      assert.ok(log.some((r) => r.path === '/api/v2/stegoseal/carriers/enroll'), 'the enrolment reached the stand-in');
    } finally {
      await fetch(control + '/reset', { method: 'POST' });
    }
  });

  await journey('"/" creates a login picture in five phases with the stand-in maker server', steps.create);

  await journey('the twelve words are shown and four of them typed back', steps.typeBackWords);

  await journey('the backup-file step, then "/dashboard"', steps.backupStep);

  const { lockByCommand, pinToStart, signIn, signInAgain, softKey, awaitTouch, fillWordGrid, goInApp, staysAt } = signInSteps({
    page,
    main,
    base,
    atPath,
    pressPad,
    picture,
    PIN,
    MASTER,
  });

  await journey('later start: "/unlock" → "/unlocking" → "/" sign-in → "/dashboard"', async () => {
    await lockByCommand();
    await pinToStart();
    await signIn(MASTER);
    await atPath('/dashboard', PATIENCE);
  });

  await journey('a wrong master password shows "Wrong password or invalid file" and returns to "/unlock"', async () => {
    await lockByCommand();
    await pinToStart();
    await signIn('wrong horse battery');
    await page.getByText('Wrong password or invalid file').first().waitFor({ timeout: PATIENCE });
    await atPath('/unlock');
    // The right password still opens the vault afterwards, with the picture already chosen.
    await pinToStart();
    await signInAgain(MASTER);
    await atPath('/dashboard', PATIENCE);
  });

  await journey('a password entry with tags "Work; Private,,Bank" is stored with three tags, revealed and deleted', async () => {
    await page.goto(base + '/dashboard/passwoerter');
    await page.getByRole('heading', { name: 'Passwords' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: 'New Password' }).click();
    await dialog.getByLabel(/^Name/).fill('Example Bank');
    await dialog.getByLabel(/^User\/Email/).fill('me@example.org');
    await dialog.getByLabel(/^Password/).fill('S3cret-Example-pw!');
    await dialog.getByLabel(/^Tags/).fill(TAGS);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const listed = await post(base, '/__vk/invoke/get_entries', {});
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const entries = Array.isArray(listed.value) ? listed.value : listed.value?.entries;
    const entry = entries.find((e) => e.name === 'Example Bank');
    assert.ok(entry, JSON.stringify(listed.value));
    assert.deepEqual(entry.tags, ['Work', 'Private', 'Bank']);

    const row = main.getByTestId(`entry-${entry.id}`);
    await row.getByText('#Bank').waitFor({ timeout: PATIENCE });
    await row.getByRole('button', { name: 'Show password' }).click();
    await row.getByTestId('password-area').filter({ hasText: 'S3cret-Example-pw!' }).waitFor({ timeout: PATIENCE });
    await row.getByRole('button', { name: 'Hide password' }).click();

    await row.getByRole('button', { name: 'Delete' }).click();
    await dialog.getByText('Delete entry?').waitFor({ timeout: PATIENCE });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached', timeout: PATIENCE });
    const after = await post(base, '/__vk/invoke/get_entries', {});
    const left = Array.isArray(after.value) ? after.value : after.value?.entries;
    assert.equal(left.some((e) => e.id === entry.id), false);
  });

  await journey('a security key armed by command seals the login', async () => {
    const armed = await post(base, '/__vk/invoke/arm_login_stego_hardware_seal', {
      keyName: 'Desk key',
      fido2Pin: '',
      recoveryPhrase: steps.phrase().join(' '),
    });
    assert.equal(armed.ok, true, JSON.stringify(armed));
    assert.equal(armed.value?.firstKey, true, JSON.stringify(armed));
  });

  await journey('the rail\'s lock button locks and leads to "/unlock"', async () => {
    await page.getByRole('button', { name: 'Lock vault' }).click();
    await atPath('/unlock', PATIENCE);
    await page.locator('main[data-page="unlock"]').waitFor({ timeout: PATIENCE });
    const status = await post(base, '/__vk/invoke/get_vault_status', {});
    assert.equal(status.value?.isUnlocked, false, JSON.stringify(status));
  });

  await journey('sealed sign-in: "Hardware Confirmation" while the key is asked, then "/dashboard"', async () => {
    await pinToStart();
    // The software key answers at once, so the title is caught as it appears.
    await page.evaluate(() => {
      window.__titles = [];
      new MutationObserver(() => {
        const title = document.querySelector('[data-testid="unlocking-title"]')?.textContent;
        if (title && !window.__titles.includes(title)) window.__titles.push(title);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await signIn(MASTER);
    await atPath('/unlocking', PATIENCE);
    await atPath('/dashboard', PATIENCE);
    await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
    const titles = await page.evaluate(() => window.__titles);
    assert.ok(titles.includes('Hardware Confirmation'), JSON.stringify(titles));
  });

  const WORDS_LINK = 'Hardware Key not to hand? Sign in with your twelve words instead';
  const WRONG_PHRASE = 'The recovery phrase was not recognized. Please check it and try again.';

  await journey('sealed sign-in with a silent key: the twelve words finish it, and the key\'s later time-out leaves the user on "/dashboard"', async () => {
    await lockByCommand();
    await pinToStart();
    const before = finalizes.answers.length;
    await softKey({ silent: true });
    try {
      await signIn(MASTER);
      await awaitTouch();
      await main.getByRole('button', { name: WORDS_LINK }).click();
      // A wrong order of the right words is refused; the form stays and the key still waits.
      const words = steps.phrase();
      await fillWordGrid(main, [...words.slice(1), words[0]]);
      await main.getByRole('button', { name: 'Unlock', exact: true }).click();
      await main.getByText(WRONG_PHRASE).waitFor({ timeout: PATIENCE });
      assert.equal(new URL(page.url()).pathname, '/unlocking');
      await fillWordGrid(main, words);
      await main.getByRole('button', { name: 'Unlock', exact: true }).click();
      await atPath('/dashboard', PATIENCE);
      await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
      // The words' finalize answered first; the one that asked the key fails once its time-out
      // has passed, after the user has arrived.
      await finalizes.until(before + 2, PATIENCE);
      const [words_, key] = finalizes.answers.slice(before);
      assert.equal(words_.ok, true, JSON.stringify(words_));
      assert.equal(key.ok, false, JSON.stringify(key));
      await staysAt('/dashboard');
      await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
      const status = await post(base, '/__vk/invoke/get_vault_status', {});
      assert.equal(status.value?.isUnlocked, true, JSON.stringify(status));
    } finally {
      await softKey({ silent: false });
    }
  });

  await journey('"/unlock/recovery-phrase" takes the twelve words while the key waits, then "/unlocking" and "/dashboard"', async () => {
    await lockByCommand();
    await pinToStart();
    const before = finalizes.answers.length;
    await softKey({ silent: true });
    try {
      await signIn(MASTER);
      await awaitTouch();
      // No page links to the words page; the address is reached inside the interface, which
      // keeps the pending sign-in.
      await goInApp('/unlock/recovery-phrase');
      const card = page.locator('main[data-page="recovery-phrase"]');
      await card.waitFor({ timeout: PATIENCE });
      const field = card.getByPlaceholder('Recovery phrase');
      const words = steps.phrase();
      const wrong = [...words.slice(1), words[0]].join(' ');
      await field.fill(wrong);
      await card.getByRole('button', { name: 'Unlock', exact: true }).click();
      await card.getByText(WRONG_PHRASE).waitFor({ timeout: PATIENCE });
      assert.equal(await field.inputValue(), wrong, 'a refused phrase stays in the field');
      assert.equal(new URL(page.url()).pathname, '/unlock/recovery-phrase');
      // Blanks and a line break around the words are sent trimmed.
      await field.fill(`  ${words.join(' ')}\n`);
      await card.getByRole('button', { name: 'Unlock', exact: true }).click();
      await atPath('/unlocking', PATIENCE);
      await atPath('/dashboard', PATIENCE);
      await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
      // The sign-in that asked the key ends with the key's time-out and moves nobody.
      await finalizes.until(before + 2, PATIENCE);
      assert.equal(finalizes.answers[before].ok, true, JSON.stringify(finalizes.answers[before]));
      await staysAt('/dashboard');
    } finally {
      await softKey({ silent: false });
    }
  });

  await journey('three wrong PINs each end in "Authentication failed" and leave the pad usable; after the right PIN the overview tells of 3 failed attempts', async () => {
    await lockByCommand();
    const card = page.locator('main[data-page="unlock"] .vk-entry-card');
    for (let attempt = 1; attempt <= 3; attempt++) {
      await pressPad('111111');
      await main.getByRole('button', { name: 'Unlock' }).click();
      await atPath('/unlocking');
      await page.getByTestId('unlocking-title').filter({ hasText: 'Error' }).waitFor({ timeout: PATIENCE });
      await page.getByTestId('unlocking-line').filter({ hasText: 'Authentication failed' }).waitFor({ timeout: PATIENCE });
      await page.getByText('Returning to login in 3 seconds...').waitFor({ timeout: PATIENCE });
      await atPath('/unlock');
      await card.waitFor({ timeout: PATIENCE });
      const status = await post(base, '/__vk/invoke/get_lockout_status', {});
      assert.equal(status.value?.failedAttempts, attempt, JSON.stringify(status));
      assert.equal(status.value?.isLocked, false, JSON.stringify(status));
      assert.equal(await card.getByText('Locked', { exact: true }).count(), 0);
    }
    // The right PIN still opens; the overview then tells of the three failures, once.
    const cleared = watchAnswers(page, 'clear_security_audit');
    await pinToStart();
    await signIn(MASTER);
    await atPath('/dashboard', PATIENCE);
    await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
    await page.getByText('Since your last login, there were 3 failed attempts.').first().waitFor({ timeout: PATIENCE });
    await cleared.until(1, PATIENCE);
    const audit = await post(base, '/__vk/invoke/get_security_audit', {});
    assert.ok(!audit.value?.failedAttemptsSinceLastLogin, JSON.stringify(audit));
  });

  await journey('the journeys ran without policy violations or script errors', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  });
}
