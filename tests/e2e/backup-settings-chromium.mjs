#!/usr/bin/env node
// The backup and settings pages in headless Chromium against the real back end: the harness
// (vk-e2e-harness) with the network helper and the stand-in maker server, under
// tests/display/rig.sh, whose software TPM stands in for the chip. A first start and a creation
// (which enrols the twelve words) open the vault; the pages are then used as a user would, and
// what they stored is read back through the harness's command route and the app home folder.
// The harness embeds the delivered interface, so the crypto route only shows its notice.
//
//   node backup-settings-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { chromiumOrSkip, journeyRunner, runOnPage, startInstance, until } from './lib/chromium-run.mjs';
import { post } from './lib/harness-process.mjs';
import { firstStart } from './lib/onboarding.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip('backup-settings-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [
  harnessPath,
  helperPath,
]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const KEY_PIN = '2468';

const runner = journeyRunner();
const { journey } = runner;
const instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
await runOnPage(instance, { chromium, chromiumPath, runner }, (browser) => runJourneys(instance, browser));

async function runJourneys({ base, scratch, appHome, command }, { page, invoked, policyViolations, pageErrors }) {
  const { main, dialog, atPath, steps } = firstStart({ page, base, scratch, PIN, MASTER });
  // In-app navigation (no page load), as the rail's links do.
  const navigate = async (path) => {
    await page.evaluate((to) => {
      history.pushState(null, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
    }, path);
    await atPath(path);
  };
  // The answer the page received for the next call of `name` while `action` runs.
  const answerTo = async (name, action) => {
    const response = page.waitForResponse((r) => new URL(r.url()).pathname === `/__vk/invoke/${name}`, { timeout: PATIENCE });
    await action();
    return (await response).json();
  };
  const fillWords = async (scope, words) => {
    for (let i = 0; i < 12; i++) await scope.getByRole('textbox', { name: `Word ${i + 1}`, exact: true }).fill(words[i]);
  };

  await journey('first start: set-up with a PIN', steps.setUp);
  await journey('a login picture is created', steps.create);
  await journey('the twelve words are shown and four of them typed back', steps.typeBackWords);
  await journey('the backup-file step, then "/dashboard"', steps.backupStep);

  const ENTRIES = ['Router admin', 'Bike lock'];
  await journey('two entries are stored', async () => {
    for (const name of ENTRIES) {
      await command('create_entry', {
        request: { name, username: 'me', password: `${name}-pw-1`, url: '', category: '' },
      });
    }
    const status = await command('backup_status');
    assert.equal(status?.recoveryPhraseEnrolled, true, JSON.stringify(status));
    assert.equal(status?.entryCount, ENTRIES.length, JSON.stringify(status));
  });

  const backupFile = join(scratch, 'hand-made.vornakite-backup');
  await journey('backup: with the words enrolled a backup is created and saved as a file', async () => {
    await page.goto(base + '/dashboard/backup');
    await page.getByRole('heading', { name: 'Backup', exact: true }).waitFor({ timeout: PATIENCE });
    const create = main.getByTestId('backup-create');
    await create.getByRole('heading', { name: 'Create backup' }).waitFor({ timeout: PATIENCE });
    await fillWords(create, steps.phrase());
    await create.getByRole('button', { name: 'Create backup' }).click();
    const prepared = main.getByTestId('backup-prepared');
    await prepared.getByText('Backup prepared, not saved yet').waitFor({ timeout: PATIENCE });
    await prepared.getByText(`${ENTRIES.length} entries are encrypted in the backup.`, { exact: false }).waitFor({ timeout: PATIENCE });
    // The backup is locked with the twelve words typed in.
    const sentPhrase = invoked.findLast((c) => c.command === 'create_login_backup')?.args?.phrase;
    assert.equal(sentPhrase, steps.phrase().join(' '));

    await post(base, '/__vk/test/dialog', backupFile);
    await prepared.getByRole('button', { name: 'Save as file' }).click();
    await prepared
      .getByRole('heading', { name: /^Saved as hand-made\.vornakite-backup at \d{2}:\d{2}/ })
      .waitFor({ timeout: PATIENCE });
    assert.ok(existsSync(backupFile), 'the backup file was written');
    const save = invoked.findLast((c) => c.command === 'save_login_backup_file');
    assert.equal(save?.args?.path, backupFile);
  });

  await journey('backup: verify gives "factor_missing" without the words and "ok" with them', async () => {
    await page.goto(base + '/dashboard/backup');
    await main.getByRole('tab', { name: 'Verify' }).click();
    const verify = main.getByTestId('backup-verify');
    await post(base, '/__vk/test/dialog', backupFile);
    await verify.getByRole('button', { name: 'Choose file' }).click();
    await verify.getByText('hand-made.vornakite-backup', { exact: true }).waitFor({ timeout: PATIENCE });

    const cases = [
      {
        what: 'without words',
        run: () => verify.getByRole('button', { name: 'Verify', exact: true }).click(),
        status: 'factor_missing',
        phrase: null,
        text: 'File is valid. Enter the recovery phrase to confirm it opens.',
      },
      {
        what: 'with the twelve words',
        run: async () => {
          await verify.getByRole('button', { name: 'Check with your twelve words' }).click();
          await dialog.getByText('Check the recovery').waitFor({ timeout: PATIENCE });
          const confirm = dialog.getByRole('button', { name: 'Verify', exact: true });
          // Eleven words keep the window's button off.
          await fillWords(dialog, [...steps.phrase().slice(0, 11), '']);
          assert.equal(await confirm.isDisabled(), true);
          await fillWords(dialog, steps.phrase());
          await confirm.click();
        },
        status: 'ok',
        phrase: steps.phrase().join(' '),
        text: `All good — ${ENTRIES.length} entries, opens correctly.`,
      },
    ];
    for (const c of cases) {
      const answer = await answerTo('verify_login_backup_file', c.run);
      assert.equal(answer.value?.status, c.status, `${c.what}: ${JSON.stringify(answer)}`);
      const sent = invoked.findLast((i) => i.command === 'verify_login_backup_file');
      assert.equal(sent?.args?.phrase ?? null, c.phrase, c.what);
      await verify.getByTestId('verify-result').filter({ hasText: c.text }).waitFor({ timeout: PATIENCE });
    }
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
  });

  await journey('backup: restore is blocked while the vault holds entries', async () => {
    await main.getByRole('tab', { name: 'Restore' }).click();
    await main
      .getByTestId('restore-blocked')
      .filter({ hasText: `This device already holds ${ENTRIES.length} entries.` })
      .waitFor({ timeout: PATIENCE });
    assert.equal(await main.getByTestId('backup-restore').getByRole('button', { name: 'Restore', exact: true }).isDisabled(), true);
  }, { alone: true });

  const settingsPage = async () => {
    await page.goto(base + '/dashboard/settings');
    await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor({ timeout: PATIENCE });
    await main.getByTestId('auto-lock-choices').waitFor({ timeout: PATIENCE });
  };
  const localeFile = () => {
    try {
      return readFileSync(join(appHome, 'locale'), 'utf8').trim();
    } catch {
      return null;
    }
  };

  await journey('settings: auto-lock, clipboard switch and language agree with the back end after "Reload"', async () => {
    const before = await command('get_settings');
    await settingsPage();
    const chips = main.getByTestId('auto-lock-choices');
    const minutes = before?.autoLockMinutes === 15 ? 30 : 15;
    await chips.getByRole('button', { name: `${minutes} min`, exact: true }).click();
    await page.getByText('Auto-lock saved').first().waitFor({ timeout: PATIENCE });
    await chips.getByRole('button', { name: `${minutes} min`, exact: true, pressed: true }).waitFor({ timeout: PATIENCE });

    const clipboard = main.getByRole('checkbox', { name: 'Clear clipboard automatically' });
    const clearBefore = await clipboard.isChecked();
    assert.equal(clearBefore, before?.clearClipboard === true);
    await clipboard.click();
    await page.getByText('Clipboard setting saved').first().waitFor({ timeout: PATIENCE });
    const clipboardCall = invoked.findLast((c) => c.command === 'set_clipboard_clear');
    assert.equal(clipboardCall?.args?.enabled, !clearBefore, JSON.stringify(clipboardCall));

    // Each language in turn: the page speaks it, the back end's preference file holds it, and a
    // reload reads the settings again in that language.
    for (const { label, code, title, reload } of [
      { label: 'Deutsch', code: 'de', title: 'Einstellungen', reload: 'Neu laden' },
      { label: 'English', code: 'en', title: 'Settings', reload: 'Reload' },
    ]) {
      await main.getByRole('button', { name: label, exact: true }).click();
      await page.getByRole('heading', { name: title, exact: true }).waitFor({ timeout: PATIENCE });
      await until(() => localeFile() === code, `the locale file to hold "${code}" (holds ${JSON.stringify(localeFile())})`);
      assert.equal((await command('get_locale_pref')) ?? null, code);
      const reloadButton = main.getByRole('button', { name: reload });
      await reloadButton.click();
      await until(() => reloadButton.isEnabled(), 'the reload to finish');
      const stored = await command('get_settings');
      assert.equal(stored.autoLockMinutes, minutes, JSON.stringify(stored));
      assert.equal(stored.clearClipboard, !clearBefore, JSON.stringify(stored));
      // The page shows what the back end holds.
      await chips.getByRole('button', { pressed: true }).filter({ hasText: String(minutes) }).waitFor({ timeout: PATIENCE });
      assert.equal(await chips.getByRole('button', { pressed: true }).count(), 1);
      const clearSwitch = main.getByRole('checkbox', { name: code === 'de' ? 'Zwischenablage automatisch leeren' : 'Clear clipboard automatically' });
      assert.equal(await clearSwitch.isChecked(), stored.clearClipboard);
    }
  }, { alone: true });

  await journey('settings: the software keys are listed with their identifiers; one is removed, the last refused', async () => {
    // Each arming registers a new credential of the software authenticator; the seal keeps the
    // last key that opens it, so two are armed and one of them removed.
    for (const keyName of ['Desk key', 'Spare key']) {
      await command('arm_login_stego_hardware_seal', { keyName, fido2Pin: KEY_PIN, recoveryPhrase: steps.phrase().join(' ') });
    }
    const registered = async () => (await command('list_hardware_keys')).filter((k) => k.registered === true);
    const keys = await registered();
    assert.equal(keys.length, 2, JSON.stringify(keys));

    await settingsPage();
    const list = page.getByTestId('hardware-key-list');
    const rowOf = (key) => list.getByTestId('hardware-key').filter({ hasText: ` • ID: ${key.id.slice(0, 8)}...` });
    for (const key of keys) await rowOf(key).waitFor({ timeout: PATIENCE });

    // Removal asks nothing more.
    const [gone, kept] = keys;
    await rowOf(gone).getByRole('button', { name: 'Remove key' }).click();
    await page.getByText('Hardware key removed.').first().waitFor({ timeout: PATIENCE });
    await rowOf(gone).waitFor({ state: 'detached', timeout: PATIENCE });
    assert.equal(invoked.findLast((c) => c.command === 'remove_hardware_key')?.args?.keyId, gone.id);
    assert.deepEqual((await registered()).map((k) => k.id), [kept.id]);

    // The only key that opens the sealed login stays; the failure is shown under the list.
    await rowOf(kept).getByRole('button', { name: 'Remove key' }).click();
    await list.getByRole('alert').waitFor({ timeout: PATIENCE });
    assert.ok((await list.getByRole('alert').textContent()).length > 0);
    await rowOf(kept).getByRole('button', { name: 'Remove key' }).and(page.locator(':enabled')).waitFor({ timeout: PATIENCE });
    assert.deepEqual((await registered()).map((k) => k.id), [kept.id]);
  }, { alone: true });

  await journey('settings: the update check answers from the stand-in maker server', async () => {
    await settingsPage();
    const card = main.getByTestId('update-card');
    const control = `http://127.0.0.1:${instance.standin.info.control_port}`;
    const checks = async () =>
      (await (await fetch(`${control}/log`)).json()).filter((e) => e.path === '/api/v1/check-update').length;
    const asked = await checks();
    await card.getByRole('button', { name: 'Check for updates' }).click();
    await card.getByTestId('update-line').filter({ hasText: 'VornaKite is up to date.' }).waitFor({ timeout: PATIENCE });
    await card.getByText(/^Last checked: /).waitFor({ timeout: PATIENCE });
    assert.ok((await checks()) > asked, 'the stand-in maker server saw no update check');
  }, { alone: true });

  await journey('delivered interface: "/dashboard/krypto" shows only its notice and sends no command', async () => {
    await settingsPage();
    const mark = invoked.length;
    await navigate('/dashboard/krypto');
    const notice = page.getByTestId('crypto-coming-soon');
    await notice.waitFor({ timeout: PATIENCE });
    await notice.getByText('Coming Soon').first().waitFor({ timeout: PATIENCE });
    // A page sends its first calls as it mounts: leaving it for the backup page, whose first
    // read of the destinations in this document follows, closes the window in which the crypto
    // page could have sent anything.
    const shownAt = invoked.length;
    await navigate('/dashboard/backup');
    const closing = (c, i) => i >= shownAt && c.command === 'list_backup_locations';
    await until(() => invoked.some(closing), 'the backup page\'s first read');
    const sent = invoked.slice(mark, invoked.findIndex(closing)).map((c) => c.command);
    // What the frame sends on its own: the route check, activity reports, the backup status poll.
    const FRAME = new Set(['resolve_route', 'report_user_activity', 'backup_status']);
    assert.deepEqual(sent.filter((c) => !FRAME.has(c)), [], JSON.stringify(sent));
    assert.ok(sent.includes('resolve_route'), `the route was not checked: ${JSON.stringify(sent)}`);
  }, { alone: true });

  await journey('the journeys ran without policy violations or script errors', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });
}
