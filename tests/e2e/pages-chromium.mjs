#!/usr/bin/env node
// The vault's other pages in headless Chromium against the real back end: the harness
// (vk-e2e-harness) with the network helper and the stand-in maker server, under
// tests/display/rig.sh, whose software TPM stands in for the chip. A first start and a creation
// open the vault; the pages are then used as a user would, and what they stored is read back
// through the harness's command route.
//
//   node pages-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
// Journeys run in order and each starts where the last one ended; after a failed one the rest are
// reported as not run.
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { chromiumOrSkip, journeyRunner, runOnPage, startInstance } from './lib/chromium-run.mjs';
import { post } from './lib/harness-process.mjs';
import { firstStart, onboardToDashboard } from './lib/onboarding.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip('pages-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [harnessPath, helperPath]);

const PIN = '135790';
const MASTER = 'correct horse battery';
// The software key's own PIN, asked when the sealed sign-in reads the key.
const KEY_PIN = '2468';

// A journey marked `alone` needs only the open vault: its failure does not stop the next ones.
const runner = journeyRunner();
const { journey } = runner;

const instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
const { scratch, base } = instance;
await runOnPage(instance, { chromium, chromiumPath, runner }, ({ page, policyViolations, pageErrors, invoked }) =>
  runJourneys(base, page, policyViolations, pageErrors, invoked));

async function runJourneys(base, page, policyViolations, pageErrors, invoked) {
  const { main, dialog, atPath, pressPad, picture, steps } = firstStart({ page, base, scratch, PIN, MASTER });

  await onboardToDashboard(journey, steps);

  const entries = async () => {
    const listed = await post(base, '/__vk/invoke/get_entries', {});
    assert.equal(listed.ok, true, JSON.stringify(listed));
    return Array.isArray(listed.value) ? listed.value : listed.value?.entries;
  };
  const entryNamed = async (name) => {
    const found = (await entries()).find((e) => e.name === name);
    assert.ok(found, `no entry named ${name}`);
    return found;
  };
  const sentSince = (mark) => invoked.slice(mark).map((c) => c.command);

  await journey('a note in folder Work is stored as "notes:Work"; an unchanged edit sends nothing', async () => {
    await page.goto(base + '/dashboard/notizen');
    await page.getByRole('heading', { name: 'Notes' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: 'New Note' }).click();
    await dialog.getByLabel(/^Title/).fill('Server room');
    await dialog.getByLabel(/^Folder/).fill('Work');
    await dialog.getByLabel(/^Content/).fill('The door code is on the badge.');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const note = await entryNamed('Server room');
    assert.equal(note.category, 'notes:Work', JSON.stringify(note));

    const card = main.getByTestId(`note-${note.id}`);
    await card.waitFor({ timeout: PATIENCE });
    const mark = invoked.length;
    await card.getByRole('button', { name: 'Edit' }).click();
    await dialog.getByText('Edit Note').waitFor({ timeout: PATIENCE });
    assert.equal(await dialog.getByLabel(/^Title/).inputValue(), 'Server room');
    assert.equal(await dialog.getByLabel(/^Folder/).inputValue(), 'Work');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await page.waitForTimeout(500);
    const sent = sentSince(mark);
    assert.equal(sent.some((c) => c === 'update_entry' || c === 'create_entry'), false, JSON.stringify(sent));
    assert.equal((await entryNamed('Server room')).category, 'notes:Work');
  }, { alone: true });

  const commandValue = async (name, args) => {
    const answer = await post(base, `/__vk/invoke/${name}`, args);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
    return answer.value;
  };

  await journey('an entry that became a note keeps its user name and password through a note edit', async () => {
    await commandValue('create_entry', {
      request: { name: 'Router login', username: 'admin', password: 'Router-pw-1', url: '', category: 'notes:Work', notes: 'Rack 3' },
    });
    const entry = await entryNamed('Router login');
    await page.goto(base + '/dashboard/notizen');
    await page.getByRole('heading', { name: 'Notes' }).waitFor({ timeout: PATIENCE });
    const card = main.getByTestId(`note-${entry.id}`);
    await card.waitFor({ timeout: PATIENCE });
    await card.getByRole('button', { name: 'Edit' }).click();
    await dialog.getByText('Edit Note').waitFor({ timeout: PATIENCE });
    await dialog.getByLabel(/^Content/).fill('Rack 4');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const edited = await entryNamed('Router login');
    assert.equal(edited.username, 'admin', JSON.stringify(edited));
    assert.equal(await commandValue('get_entry_notes', { id: entry.id }), 'Rack 4');
    assert.equal(await commandValue('get_entry_password', { id: entry.id }), 'Router-pw-1');
  }, { alone: true });

  await journey('a contact edit keeps a custom field written elsewhere', async () => {
    await commandValue('create_entry', {
      request: {
        name: 'Grace Example', username: '', password: '', url: '', category: 'contacts:Family',
        customFields: [
          { label: 'phone', value: '+49 30 1234567', kind: 'phone', sensitive: false },
          { label: 'Locker', value: '17', kind: 'text', sensitive: false },
        ],
      },
    });
    const contact = await entryNamed('Grace Example');
    await page.goto(base + '/dashboard/adressbuch');
    await page.getByRole('heading', { name: 'Address book' }).waitFor({ timeout: PATIENCE });
    const row = main.getByTestId(`contact-${contact.id}`);
    await row.waitFor({ timeout: PATIENCE });
    await row.getByRole('button', { name: 'Edit' }).click();
    await dialog.getByLabel(/^Name/).fill('Grace B. Example');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await entryNamed('Grace B. Example');
    const fields = await commandValue('get_entry_custom_fields', { id: contact.id });
    const labels = (Array.isArray(fields) ? fields : fields?.customFields ?? []).map((f) => `${f.label}=${f.value}`);
    assert.deepEqual(labels, ['phone=+49 30 1234567', 'Locker=17'], JSON.stringify(fields));
  }, { alone: true });

  await journey('a contact with an empty group is stored as "contacts:Family"', async () => {
    await page.goto(base + '/dashboard/adressbuch');
    await page.getByRole('heading', { name: 'Address book' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: 'New contact' }).click();
    await dialog.getByLabel(/^Name/).fill('Ada Example');
    // The group is emptied: a contact without one goes to the first default group.
    await dialog.getByLabel(/^Group/).fill('');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const contact = await entryNamed('Ada Example');
    assert.equal(contact.category, 'contacts:Family', JSON.stringify(contact));
  }, { alone: true });

  await journey('an IBAN typed in is stored with the formatted number', async () => {
    await page.goto(base + '/dashboard/wallets');
    await page.getByRole('heading', { name: 'Wallets' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: 'Add Wallet' }).click();
    await dialog.getByRole('button', { name: 'IBAN', exact: true }).click();
    await dialog.getByLabel(/^Name/).fill('Main checking account');
    await dialog.getByLabel(/^IBAN/).pressSequentially('de89370400440532013000');
    await dialog.getByText('IBAN valid — verified offline, no data sent').waitFor({ timeout: PATIENCE });
    assert.equal(await dialog.getByLabel(/^IBAN/).inputValue(), 'DE89 3704 0044 0532 0130 00');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const account = await entryNamed('Main checking account');
    assert.equal(account.username, 'DE89 3704 0044 0532 0130 00', JSON.stringify(account));
    assert.equal(account.category, 'bank', JSON.stringify(account));
  }, { alone: true });

  await journey('the profile "No Special Characters" gives 14 characters without symbols', async () => {
    await page.goto(base + '/dashboard/generator');
    await page.getByRole('heading', { name: 'Password Generator' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: /No Special Characters/ }).click();
    await main.getByText('14 characters').first().waitFor({ timeout: PATIENCE });
    const generated = main.getByTestId('generated');
    await page.waitForFunction(
      () => /^[A-Za-z0-9]{14}$/.test(document.querySelector('[data-testid="generated"]')?.textContent ?? ''),
      null,
      { timeout: PATIENCE },
    );
    assert.match(await generated.textContent(), /^[A-Za-z0-9]{14}$/);
  }, { alone: true });

  const secretOf = async (id) => {
    const answer = await post(base, '/__vk/invoke/get_entry_password', { id });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  };
  const passwordsPage = async (query = '') => {
    await page.goto(base + '/dashboard/passwoerter' + query);
    await page.getByRole('heading', { name: 'Passwords' }).waitFor({ timeout: PATIENCE });
  };
  let mail = null;

  await journey('a revealed entry edited with a new password in spaces stores it trimmed', async () => {
    await passwordsPage();
    await main.getByRole('button', { name: 'New Password' }).click();
    await dialog.getByLabel(/^Name/).fill('Mail account');
    await dialog.getByLabel(/^User\/Email/).fill('me@example.org');
    await dialog.getByLabel(/^Password/).fill('First-Mail-pw-1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    mail = await entryNamed('Mail account');

    const row = main.getByTestId(`entry-${mail.id}`);
    await row.getByRole('button', { name: 'Show password' }).click();
    await row.getByTestId('password-area').filter({ hasText: 'First-Mail-pw-1' }).waitFor({ timeout: PATIENCE });
    const mark = invoked.length;
    await row.getByRole('button', { name: 'Edit' }).click();
    await dialog.getByText('Edit Password').waitFor({ timeout: PATIENCE });
    await dialog.getByLabel(/^New password/).fill('  Second-Mail-pw-2  ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const update = invoked.slice(mark).find((c) => c.command === 'update_entry');
    assert.ok(update, JSON.stringify(sentSince(mark)));
    assert.equal(update.args?.request?.password, 'Second-Mail-pw-2');
    assert.equal(await secretOf(mail.id), 'Second-Mail-pw-2');
  }, { alone: true });

  await journey('a duplicate is stored as "… (copy)" with the same password', async () => {
    assert.ok(mail, 'the entry of the journey before');
    await passwordsPage();
    await main.getByTestId(`entry-${mail.id}`).getByRole('button', { name: 'Duplicate' }).click();
    await page.getByText('Copy created.').first().waitFor({ timeout: PATIENCE });
    const copy = await entryNamed('Mail account (copy)');
    assert.notEqual(copy.id, mail.id);
    assert.equal(copy.username, 'me@example.org');
    assert.equal(await secretOf(copy.id), 'Second-Mail-pw-2');
    await main.getByTestId(`entry-${copy.id}`).waitFor({ timeout: PATIENCE });
  }, { alone: true });

  await journey('a new entry with a name already used is refused and not stored', async () => {
    assert.ok(mail, 'the entry of the journey before');
    await passwordsPage();
    await main.getByRole('button', { name: 'New Password' }).click();
    await dialog.getByLabel(/^Name/).fill('Mail account');
    await dialog.getByLabel(/^Password/).fill('Third-Mail-pw-3');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog
      .getByText('An entry named “Mail account” already exists. Please choose a different name.')
      .waitFor({ timeout: PATIENCE });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    assert.equal((await entries()).filter((e) => e.name === 'Mail account').length, 1);
  }, { alone: true });

  await journey('"?entry=" opens the entry once', async () => {
    assert.ok(mail, 'the entry of the journey before');
    await passwordsPage(`?entry=${encodeURIComponent(mail.id)}`);
    const row = main.getByTestId(`entry-${mail.id}`);
    await page.waitForFunction((id) => document.querySelector(`[data-testid="entry-${id}"]`)?.getAttribute('aria-expanded') === 'true', mail.id, { timeout: PATIENCE });
    // The parameter is taken off the address.
    await page.waitForURL((url) => url.pathname === '/dashboard/passwoerter' && url.search === '', { timeout: PATIENCE });
    // Closed again, the entry stays closed.
    await row.locator('.vk-entry-name').click();
    await page.waitForFunction((id) => document.querySelector(`[data-testid="entry-${id}"]`)?.getAttribute('aria-expanded') === 'false', mail.id, { timeout: PATIENCE });
    await page.waitForTimeout(1000);
    assert.equal(await row.getAttribute('aria-expanded'), 'false');
  }, { alone: true });

  await journey('Ctrl+K finds the entry and opens it on its page', async () => {
    assert.ok(mail, 'the entry of the journey before');
    await page.goto(base + '/dashboard/notizen');
    await page.getByRole('heading', { name: 'Notes' }).waitFor({ timeout: PATIENCE });
    await page.keyboard.press('Control+k');
    const search = page.getByRole('textbox', { name: 'Search everything' });
    await search.waitFor({ timeout: PATIENCE });
    await search.fill('Mail account');
    const hit = page.getByRole('option').filter({ hasText: 'Mail account' }).first();
    await hit.waitFor({ timeout: PATIENCE });
    await page.getByRole('option').filter({ hasText: /Mail account(?! \(copy\))/ }).first().click();
    await atPath('/dashboard/passwoerter');
    await page.waitForFunction(
      (ids) => ids.some((id) => document.querySelector(`[data-testid="entry-${id}"]`)?.getAttribute('aria-expanded') === 'true'),
      [mail.id, (await entryNamed('Mail account (copy)')).id],
      { timeout: PATIENCE },
    );
  }, { alone: true });

  const command = async (name, args = {}) => {
    const answer = await post(base, `/__vk/invoke/${name}`, args);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
    return answer.value;
  };

  await journey('the overview shows the counters and the threat rows', async () => {
    await page.goto(base + '/dashboard');
    await page.getByTestId('threat-monitor').waitFor({ timeout: PATIENCE });
    const logins = (await entries()).filter((e) => e.entryType === 'login').length;
    const totps = await command('list_totp_entries');
    const value = (key) => page.getByTestId(`counter-${key}`).locator('.vk-counter-value');
    await value('stats.passwords').filter({ hasText: new RegExp(`^${logins}$`) }).waitFor({ timeout: PATIENCE });
    assert.ok(logins >= 2, `logins: ${logins}`);
    assert.equal(await value('stats.totp_accounts').textContent(), String(Array.isArray(totps) ? totps.length : 0));
    assert.match(await value('stats.security').textContent(), /^(\d{1,3}%|—)$/);

    const rows = page.getByTestId('threat-row');
    await rows.filter({ hasText: 'No failed attempts' }).waitFor({ timeout: PATIENCE });
    const settings = await command('get_settings');
    const factors = settings?.requireHardwareKeyForLogin === true ? 'Additional login factors active' : 'PIN-only login active';
    await rows.filter({ hasText: factors }).waitFor({ timeout: PATIENCE });
    await rows.filter({ hasText: 'Active session' }).waitFor({ timeout: PATIENCE });
    assert.equal(await rows.count(), 3);
  }, { alone: true });

  await journey('a security key armed by command seals the login', async () => {
    const armed = await command('arm_login_stego_hardware_seal', {
      keyName: 'Desk key',
      fido2Pin: KEY_PIN,
      recoveryPhrase: steps.phrase().join(' '),
    });
    assert.equal(armed?.firstKey, true, JSON.stringify(armed));
  });

  await journey('the devices page shows the chip, its counter and the registered software key', async () => {
    const hardware = await command('check_hardware_security');
    assert.ok(typeof hardware?.providerName === 'string' && hardware.providerName !== '', JSON.stringify(hardware));
    await page.goto(base + '/dashboard/geraete');
    await page.getByRole('heading', { name: 'Devices' }).waitFor({ timeout: PATIENCE });
    const provider = page.getByTestId('tile-provider');
    await provider.locator('.vk-counter-value').filter({ hasText: hardware.providerName }).waitFor({ timeout: PATIENCE });
    assert.match(await provider.textContent(), /Counter: \d+/);
    if (hardware.counterValue !== undefined && hardware.counterValue !== null) {
      assert.ok((await provider.textContent()).includes(`Counter: ${hardware.counterValue}`), await provider.textContent());
    }
    await page.getByTestId('tile-keys').locator('.vk-counter-value').filter({ hasText: /^1$/ }).waitFor({ timeout: PATIENCE });
    // The key is listed as the device names itself, with its credential's identifier.
    const keys = await command('list_hardware_keys');
    const registered = (Array.isArray(keys) ? keys : []).filter((k) => k.registered === true);
    assert.equal(registered.length, 1, JSON.stringify(keys));
    const listed = page.getByTestId('hw-keys');
    await listed.getByText(registered[0].id, { exact: true }).waitFor({ timeout: PATIENCE });
    if (registered[0].name) await listed.getByText(registered[0].name, { exact: true }).waitFor({ timeout: PATIENCE });
  }, { alone: true });

  await journey('the security page shows the chip and no failed attempts', async () => {
    const hardware = await command('check_hardware_security');
    await page.goto(base + '/dashboard/sicherheit');
    const card = page.getByTestId('status-card');
    await card.getByText(`Security chip in this device: ${hardware.providerName}`).waitFor({ timeout: PATIENCE });
    await card.getByText('No failed attempts since your last sign-in').waitFor({ timeout: PATIENCE });
  }, { alone: true });

  const pinToStart = async () => {
    await pressPad(PIN);
    await main.getByRole('button', { name: 'Unlock' }).click();
    await atPath('/unlocking');
    await atPath('/', PATIENCE);
    await page.locator('main[data-page="landing"]').waitFor({ timeout: PATIENCE });
  };
  const signIn = async (password) => {
    await post(base, '/__vk/test/dialog', picture);
    await main.getByRole('tab', { name: 'Sign In' }).click();
    await main.getByRole('button', { name: 'Browse' }).click();
    await main.getByRole('button', { name: 'Unlock login file' }).waitFor({ timeout: PATIENCE });
    await main.getByPlaceholder('••••••••').fill(password);
    await main.getByRole('button', { name: 'Unlock login file' }).click();
  };
  const lockFromRail = async () => {
    await page.getByRole('button', { name: 'Lock vault' }).click();
    await atPath('/unlock', PATIENCE);
    await page.locator('main[data-page="unlock"]').waitFor({ timeout: PATIENCE });
  };

  await journey('sealed sign-in with a key PIN: the inline form finishes it, then "/dashboard"', async () => {
    await lockFromRail();
    await pinToStart();
    await signIn(MASTER);
    await atPath('/unlocking', PATIENCE);
    const keyPin = page.getByPlaceholder('FIDO2 PIN (optional)');
    await keyPin.waitFor({ timeout: PATIENCE });
    await page.getByText('Your hardware key requires a PIN. Please enter it and confirm.').waitFor({ timeout: PATIENCE });
    await keyPin.fill(KEY_PIN);
    await page.getByRole('button', { name: 'Confirm hardware' }).click();
    await atPath('/dashboard', PATIENCE);
    await page.locator('.vk-rail').waitFor({ timeout: PATIENCE });
  });

  await journey('the journeys ran without policy violations or script errors', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });
}
