#!/usr/bin/env node
// Moving entries between two installations in headless Chromium against the real back end: two
// harness instances (vk-e2e-harness), each with its own home, stand-in maker server, network
// helper and login picture made by the real creation path, under tests/display/rig.sh.
// The second instance's fresh vault is restored from the first one's backup file; then an
// exchange package sealed on the first is brought in on the second, and a second look at the
// same package finds nothing new.
//
//   node transfer-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { chromiumOrSkip, journeyRunner, openPage, startInstance } from './lib/chromium-run.mjs';
import { post } from './lib/harness-process.mjs';
import { onboardingSteps } from './lib/onboarding.mjs';
import { noisePng } from './lib/png.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip('transfer-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [
  harnessPath,
  helperPath,
]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const KEY_PIN = '2468';
const TRANSFER_PASS = 'twelve-chars'; // exactly 12 characters, the shortest allowed

const runner = journeyRunner();
const { journey } = runner;
const instances = [];
const browsers = [];
try {
  for (let i = 0; i < 2; i++) instances.push(await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN }));
  if (!(await instances[0].chipUsable())) {
    console.log('SKIP: the security chip is not usable');
    process.exitCode = 77;
  } else {
    for (const instance of instances) {
      const browser = await openPage(chromium, chromiumPath, instance);
      browsers.push(browser);
      runner.show(browser.page);
    }
    await runJourneys();
  }
} finally {
  for (const browser of browsers) await browser.context.close().catch(() => {});
  for (const instance of instances) await instance.stop();
}
if (process.exitCode !== 77) process.exit(runner.exitCode());

// The page helpers of one instance.
function side(instance, { page }) {
  const main = page.locator('main');
  const dialog = page.getByRole('dialog');
  const atPath = (path, timeout = PATIENCE) => page.waitForURL((url) => url.pathname === path, { timeout });
  const pressPad = async (digits) => {
    for (const digit of digits) await main.getByRole('button', { name: digit, exact: true }).click();
  };
  const picture = join(instance.scratch, 'login.png');
  writeFileSync(picture, noisePng(2100, 2100));
  const steps = onboardingSteps({ page, main, dialog, base: instance.base, atPath, pressPad, picture, scratch: instance.scratch, PIN, MASTER });
  const names = async () => {
    const listed = await instance.command('get_entries');
    return (Array.isArray(listed) ? listed : listed?.entries ?? []).map((e) => e.name).sort();
  };
  return { page, main, dialog, steps, names, ...instance };
}

async function runJourneys() {
  const [a, b] = instances.map((instance, i) => side(instance, browsers[i]));

  for (const [label, s] of [['first', a], ['second', b]]) {
    await journey(`${label} instance: set-up, creation, the twelve words and the backup-file step`, async () => {
      await s.steps.setUp();
      await s.steps.create();
      await s.steps.typeBackWords();
      await s.steps.backupStep();
    });
  }

  const addEntry = (s, name) =>
    s.command('create_entry', { request: { name, username: 'me', password: `${name}-pw-1`, url: '', category: '' } });
  const BACKED_UP = ['Bike lock', 'Router admin'];
  const backupFile = join(a.scratch, 'first.vornakite-backup');

  await journey('first instance: a backup of two entries is written', async () => {
    for (const name of BACKED_UP) await addEntry(a, name);
    const made = await a.command('create_login_backup', { phrase: a.steps.phrase().join(' ') });
    await a.command('save_login_backup_file', { bundleBase64: made.bundleBase64, path: backupFile });
    assert.ok(existsSync(backupFile));
  });

  await journey('second instance: its fresh vault is restored from the first one\'s backup', async () => {
    assert.deepEqual(await b.names(), []);
    await b.page.goto(b.base + '/dashboard/backup');
    await b.main.getByRole('tab', { name: 'Restore' }).click();
    const restore = b.main.getByTestId('backup-restore');
    await b.main.getByTestId('restore-warn').waitFor({ timeout: PATIENCE });
    await post(b.base, '/__vk/test/dialog', backupFile);
    await restore.getByRole('button', { name: 'Choose file' }).click();
    await restore.getByText('first.vornakite-backup', { exact: true }).waitFor({ timeout: PATIENCE });
    const words = a.steps.phrase();
    for (let i = 0; i < 12; i++) await restore.getByRole('textbox', { name: `Word ${i + 1}`, exact: true }).fill(words[i]);
    await restore.getByRole('button', { name: 'Restore', exact: true }).click();
    await restore.getByText(`${BACKED_UP.length} entries restored.`).waitFor({ timeout: PATIENCE });
    assert.deepEqual(await b.names(), BACKED_UP);
  });

  const LATER = 'Garage code';
  const packageFile = join(b.scratch, 'from-first.vkexchange');

  await journey('first instance: an exchange package is sealed with a 12-character password and saved', async () => {
    await addEntry(a, LATER);
    await a.page.goto(a.base + '/dashboard/exchange');
    const exported = a.main.getByTestId('export-section');
    await exported.waitFor({ timeout: PATIENCE });
    await exported.getByLabel('Your master password').fill(MASTER);
    const passphrase = exported.getByLabel('Password for this transfer');
    const seal = exported.getByRole('button', { name: 'Seal' });
    // Eleven characters are not enough.
    await passphrase.fill(TRANSFER_PASS.slice(0, 11));
    assert.equal(await seal.isDisabled(), true);
    await passphrase.fill(TRANSFER_PASS);
    await seal.click();
    await exported.getByRole('heading', { name: 'Sealed' }).waitFor({ timeout: PATIENCE });
    await post(a.base, '/__vk/test/dialog', packageFile);
    await exported.getByRole('button', { name: 'Save as file' }).click();
    await exported.getByRole('button', { name: 'Saved' }).waitFor({ timeout: PATIENCE });
    assert.ok(existsSync(packageFile), 'the package file was written');
  });

  // The preview is asked for with Enter or with the button beside the field.
  const preview = async (submit) => {
    await b.page.goto(b.base + '/dashboard/exchange');
    await b.main.getByRole('button', { name: /Get from phone/ }).click();
    const imported = b.main.getByTestId('import-section');
    await post(b.base, '/__vk/test/dialog', packageFile);
    await imported.getByRole('button', { name: 'Choose file' }).click();
    const passphrase = imported.getByLabel('Password for this transfer');
    await passphrase.fill(TRANSFER_PASS + 'x');
    await passphrase.press('Enter');
    await b.page.getByText('Wrong password, or this file holds nothing for you.').first().waitFor({ timeout: PATIENCE });
    // The file can still be changed after a failed try.
    assert.equal(await imported.getByRole('button', { name: 'Choose file' }).isVisible(), true);
    await passphrase.fill(TRANSFER_PASS);
    if (submit === 'button') await imported.getByRole('button', { name: 'Show what arrives' }).click();
    else await passphrase.press('Enter');
    const shown = imported.getByTestId('import-preview');
    await shown.getByText('This would arrive').waitFor({ timeout: PATIENCE });
    return { imported, shown };
  };

  await journey('second instance: the package shows its counts and is brought in', async () => {
    const { shown } = await preview('enter');
    await shown.getByText(/^\d+ passwords$/).first().waitFor({ timeout: PATIENCE });
    const counted = Number((await shown.getByText(/^\d+ passwords$/).first().textContent()).split(' ')[0]);
    assert.ok(counted >= 1, `${counted} passwords`);
    await shown.getByRole('button', { name: 'Bring it in' }).click();
    await b.page.getByText(/^\d+ brought in/).first().waitFor({ timeout: PATIENCE });
    assert.deepEqual(await b.names(), [...BACKED_UP, LATER].sort());
  });

  await journey('second instance: a second look at the same package finds nothing new', async () => {
    const { shown } = await preview('button');
    await shown.getByText('Nothing new here — you already have all of it.').waitFor({ timeout: PATIENCE });
    assert.equal(await shown.getByRole('button', { name: 'Bring it in' }).isDisabled(), true);
    assert.deepEqual(await b.names(), [...BACKED_UP, LATER].sort());
  });

  await journey('the journeys ran without policy violations or script errors', async () => {
    for (const { policyViolations, pageErrors } of browsers) {
      assert.deepEqual(policyViolations, []);
      assert.deepEqual(pageErrors, []);
    }
  }, { alone: true });
}
