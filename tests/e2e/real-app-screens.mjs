#!/usr/bin/env node
// Pictures of every page of the real test-build program, in English and in German, as a new user
// meets them: the first start, the pages of the rail with a few entries, 2FA accounts, notes and
// contacts in them, the main dialogs, a hidden vault's file browser and its media player on a
// short clip, and the lock, unlock and sign-in pages. The language is switched as a user does, in
// Settings. No picture may show anything wider than the window or a text key in place of its text.
// Runs inside tests/display/rig.sh (display, session bus, software TPM).
//
//   node real-app-screens.mjs <vornakite-app>
//
// With VK_E2E_ARTIFACTS set, the pictures (of the program's window) are kept in
// $VK_E2E_ARTIFACTS/screens-real as <page>-<en|de>.png. Exit 77 when the program embeds another
// interface than the built one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { DASHBOARD_PAGES } from './lib/dashboard-pages.mjs';
import { noisePng } from './lib/png.mjs';
import {
  addToHiddenVault,
  bridgeInvoke,
  bridgeInvokeLong,
  makeHiddenVault,
  ONBOARDING_ENV,
  realAppOnboarding,
} from './lib/real-app-onboarding.mjs';
import { realAppRun } from './lib/real-app-run.mjs';
import { assertNoScreenFaults, screenFaults } from './lib/screen-faults.mjs';
import { PATIENCE } from './lib/patience.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { home, scratch, step, run } = realAppRun('real-app-screens.mjs', { scratchPrefix: 'vk-screens-' });

const PIN = '135790';
const MASTER = 'correct horse battery';
const VAULT_PASSWORD = 'screens run vault password';

// The interface's own texts in both languages, so that buttons are pressed by what they say.
const tables = join(here, '../../ui/src/i18n/tables');
const texts = Object.fromEntries(
  readdirSync(tables)
    .filter((f) => f.endsWith('.json'))
    .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(join(tables, f), 'utf8'))]),
);
const say = (lang, key) => {
  const [section, ...path] = key.split('.');
  const text = path.reduce((node, part) => node?.[part], texts[section]?.[lang]);
  assert.equal(typeof text, 'string', `no ${lang} text ${key}`);
  return text;
};

const media = join(scratch, 'media');

// The vault's files: a short video with sound and a picture.
function makeFiles() {
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, 'Harbour.png'), noisePng(320, 200));
  const run = spawnSync('ffmpeg', [
    '-nostdin', '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=4',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
    '-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '300k', '-c:a', 'libvorbis', '-shortest',
    join(media, 'Harbour walk.webm'),
  ]);
  assert.equal(run.status, 0, `ffmpeg: ${run.stderr}`);
}

// The folder holds this run's pictures only.
if (process.env.VK_E2E_ARTIFACTS) rmSync(join(process.env.VK_E2E_ARTIFACTS, 'screens-real'), { recursive: true, force: true });

await run({
  before: async () => makeFiles(),
  appOptions: {
    shotFolder: 'screens-real',
    shotWindow: true,
    // Stands in for the update reply that tells which container formats may be made.
    env: { ...ONBOARDING_ENV, VORNAKITE_TEST_FORMAT_FLAGS: '1' },
  },
  steps: runSteps,
});

async function runSteps(app) {
  const { call, js, until, press, fill, atPath, seen } = app;
  const invoke = bridgeInvoke(app);
  const invokeLong = bridgeInvokeLong(app);
  const must = async (command, args) => {
    const answer = await invoke(command, args);
    assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
    return answer.value;
  };

  // The window as it stands, checked and kept: the page and any open dialog, measured in the
  // page's own fonts once nothing on it is still loading.
  const picture = async (name) => {
    await until(`await document.fonts.ready;
      return !document.querySelector('main .vk-spinner, main [aria-busy="true"], [role="dialog"] .vk-spinner');`, true, PATIENCE);
    const found = await js(`return (${screenFaults})('main, [role="dialog"]');`);
    assertNoScreenFaults(found, name);
    await app.shot(name);
  };
  // The onboarding's pictures go through the same check.
  const checked = { ...app, shot: (name) => picture(name) };

  const railTo = async (route) => {
    await until(
      `const link = document.querySelector('.vk-rail a[href=${JSON.stringify(route)}]');
       if (!link) return false; link.click(); return true;`,
      true,
    );
    await atPath(route);
    await seen('main');
  };
  const dialogOpen = (ms) => until(`return document.querySelector('[role="dialog"]') !== null;`, true, ms);
  const closeDialog = async () => {
    await until(`const b = document.querySelector('[role="dialog"] .vk-modal-close');
      if (b) b.click(); return document.querySelector('[role="dialog"]') === null;`, true);
  };
  const go = (route) =>
    js(`history.pushState(null, '', ${JSON.stringify(route)}); dispatchEvent(new PopStateEvent('popstate')); return null;`);

  const onboarding = realAppOnboarding({
    app: checked,
    home,
    PIN,
    MASTER,
    shots: {
      language: 'first-start-language',
      trustRoot: 'first-start-trust-root-en',
      pin: 'first-start-pin-en',
      startPage: 'first-start-landing-en',
      creationForm: 'first-start-login-picture-en',
      words: 'first-start-recovery-words-en',
      wordsTypedBack: 'first-start-words-typed-back-en',
      backupFile: 'first-start-backup-file-en',
    },
  });
  const { pressPad } = onboarding;

  for (const [name, body] of onboarding.steps) await step(name, body);

  let entries = [];
  await step('a few passwords, 2FA accounts, notes and contacts are stored', async () => {
    const logins = [
      ['Example Bank', 'me@example.org', 'https://bank.example.com'],
      ['Mail', 'robin@example.org', 'https://mail.example.org'],
      ['Code hosting', 'robin', 'https://code.example.net'],
    ];
    for (const [name, username, url] of logins) {
      await must('create_entry', { request: { name, username, password: `${name}-S3cret!`, url, category: '' } });
    }
    const accounts = [
      ['robin@example.org', 'Mail', 'mail.example.org', 'JBSWY3DPEHPK3PXP'],
      ['robin', 'Code hosting', 'code.example.net', 'KRSXG5CTMVRXEZLU'],
      ['me@example.org', 'Example Bank', 'bank.example.com', 'MFRGGZDFMZTWQ2LK'],
    ];
    for (const [name, issuer, domain, secret] of accounts) {
      await must('add_totp_secret', { request: { name, issuer, domain, secret, digits: 6, period: 30, algorithm: 'SHA1' } });
    }
    await must('create_entry', {
      request: { name: 'Wi-Fi at home', username: '', password: '', url: '', category: 'notes:Home', notes: 'Network: Harbour\nKey: on the router' },
    });
    await must('create_entry', {
      request: { name: 'Bike lock', username: '', password: '', url: '', category: 'notes:', notes: 'Code 4711' },
    });
    await must('create_entry', {
      request: {
        name: 'Grace Example', username: '', password: '', url: '', category: 'contacts:Family',
        customFields: [
          { label: 'phone', value: '+49 30 1234567', kind: 'phone', sensitive: false },
          { label: 'email', value: 'grace@example.org', kind: 'email', sensitive: false },
        ],
      },
    });
    const listed = await must('get_entries');
    // 2FA accounts are entries of their own kind.
    const all = Array.isArray(listed) ? listed : listed?.entries ?? [];
    const kinds = all.map((e) => e.entryType).sort();
    assert.deepEqual(kinds, ['contact', 'login', 'login', 'login', 'note', 'note', 'totp', 'totp', 'totp'], JSON.stringify(listed));
    entries = all.filter((e) => e.entryType === 'login');
    // The dashboard read its counts before these were stored: it is left, so that it reads them
    // again when the rail leads back.
    await railTo('/dashboard/settings');
    const totps = await must('list_totp_entries');
    assert.equal((Array.isArray(totps) ? totps : totps?.entries)?.length, 3, JSON.stringify(totps));
  });

  // The hidden vault, made once; opened again for the pictures that show it.
  let container = null;
  const files = ['/Harbour walk.webm', '/Harbour.png'];
  const openVault = async () => {
    const opened = await invokeLong('open_hidden_vault', { request: { path: container, password: VAULT_PASSWORD } });
    assert.equal(opened.ok, true, JSON.stringify(opened));
  };

  const pass = async (lang) => {
    const t = (key) => say(lang, key);

    await step(`${lang}: every page of the dashboard`, async () => {
      for (const [name, route] of DASHBOARD_PAGES) {
        if (name === 'generator') {
          await go(route);
          await atPath(route);
        } else {
          await railTo(route);
        }
        await until("return document.querySelector('main h1, main h2') !== null;", true, PATIENCE);
        if (name === '2fa') await seen('[data-testid^="totp-code-"]', PATIENCE);
        if (name === 'passwords') await seen(`[data-testid="entry-${entries[0].id}"]`, PATIENCE);
        await picture(`${name}-${lang}`);
      }
    });

    await step(`${lang}: the main dialogs`, async () => {
      await railTo('/dashboard/passwoerter');
      await press(t('passwords.btn_new'));
      await dialogOpen();
      await fill(t('passwords.label_name'), 'Travel agency', { scope: 'dialog' });
      await picture(`dialog-new-password-${lang}`);
      await closeDialog();

      const row = `[data-testid="entry-${entries[0].id}"]`;
      await press(t('passwords.title_delete'), { scope: row });
      await until(`return document.querySelector('[role="dialog"]')?.textContent.includes(${JSON.stringify(t('passwords.delete_title'))}) ?? false;`, true);
      await picture(`dialog-delete-entry-${lang}`);
      await press(t('common.cancel'), { scope: 'dialog' });
      await until(`return document.querySelector('[role="dialog"]') === null;`, true);

      await railTo('/dashboard/2fa');
      await press(t('tfa.btn_add'));
      await dialogOpen();
      await picture(`dialog-add-2fa-${lang}`);
      await closeDialog();

      await railTo('/dashboard/notizen');
      await press(t('notes.btn_new'));
      await dialogOpen();
      await picture(`dialog-new-note-${lang}`);
      await closeDialog();

      await railTo('/dashboard/adressbuch');
      await press(t('contacts.btn_new'));
      await dialogOpen();
      await picture(`dialog-new-contact-${lang}`);
      await closeDialog();

      await railTo('/dashboard/wallets');
      await press(t('wallets.btn_add'));
      await dialogOpen();
      await picture(`dialog-new-wallet-${lang}`);
      await closeDialog();

      await js("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true })); return null;");
      await dialogOpen();
      await picture(`dialog-search-${lang}`);
      await closeDialog();

      await railTo('/dashboard/settings');
      await press(t('about.title'));
      await dialogOpen();
      await picture(`dialog-about-${lang}`);
      await closeDialog();
    });

    await step(`${lang}: an exchange package sealed, saved and looked at as the receiving side does`, async () => {
      const transfer = 'a transfer password of screens';
      const packageFile = join(home, `screens-${lang}.vkexchange`);
      const sealing = '[data-testid="export-section"]';
      await railTo('/dashboard/exchange');
      await seen(sealing);
      await fill(t('exchange_page.vault_password_label'), MASTER, { scope: sealing });
      await fill(t('exchange_page.passphrase_label'), transfer, { scope: sealing });
      await press(t('exchange_page.btn_create'), { scope: sealing });
      await until(`return document.querySelector('${sealing}')?.textContent.includes(${JSON.stringify(t('exchange_page.created_heading'))}) ?? false;`, true, PATIENCE);
      await call('queue-dialog', JSON.stringify(packageFile));
      await press(t('exchange_page.btn_save_file'), { scope: sealing });
      await until(`return vkButton(${JSON.stringify(t('exchange_page.saved'))}, '${sealing}') !== null;`, true, PATIENCE);
      await picture(`transfer-sealed-${lang}`);

      const receiving = '[data-testid="import-section"]';
      await until(`const b = [...document.querySelectorAll('main button')]
          .find((x) => x.querySelector('strong')?.textContent.trim() === ${JSON.stringify(t('exchange_page.tab_import'))});
        if (!b) return false; b.click(); return document.querySelector('${receiving}') !== null;`, true);
      await call('queue-dialog', JSON.stringify(packageFile));
      await press(t('exchange_page.import_choose_file'), { scope: receiving });
      await fill(t('exchange_page.passphrase_label'), transfer, { scope: receiving });
      await press(t('exchange_page.btn_preview'), { scope: receiving });
      await seen('[data-testid="import-preview"]', PATIENCE);
      await picture(`transfer-import-preview-${lang}`);
    });

    await step(`${lang}: a hidden vault's files and its media player on a short clip`, async () => {
      if (container === null) {
        container = await makeHiddenVault(invokeLong, { home, filename: 'holiday', password: VAULT_PASSWORD });
        await addToHiddenVault(invokeLong, media, files);
        // The one-time media introduction is acknowledged as its "Got it" does.
        await must('set_media_intro_ack', { version: '1' });
      } else {
        await openVault();
      }
      await railTo('/dashboard/tresore');
      await seen('[data-testid="vault-browser"]', PATIENCE);
      for (const path of files) await seen(`[data-testid="vault-entry-${path}"]`, PATIENCE);
      await picture(`vault-files-${lang}`);

      const video = '[data-testid="video-player"] video';
      await go(`/dashboard/tresore/preview?path=${encodeURIComponent(files[0])}&dir=${encodeURIComponent('/')}`);
      await seen(video, PATIENCE);
      await js(`void document.querySelector(${JSON.stringify(video)}).play().catch(() => undefined); return null;`);
      await until(`const v = document.querySelector(${JSON.stringify(video)});
        return !!v && (v.error !== null || v.currentTime > 1);`, true, PATIENCE);
      const state = await js(`const v = document.querySelector(${JSON.stringify(video)}); v.pause();
        return { error: v.error ? v.error.code : null, src: v.currentSrc };`);
      assert.equal(state.error, null, JSON.stringify(state));
      await picture(`media-player-${lang}`);
      // The rail's pages of the other language show the vault page as a new user meets it.
      assert.equal((await invoke('close_hidden_vault')).ok, true);
    });

    await step(`${lang}: the lock, unlock and sign-in pages`, async () => {
      await press(t('sidebar.lock_vault'), { scope: '.vk-rail' });
      await atPath('/unlock', PATIENCE);
      await seen('main[data-page="unlock"]');
      await picture(`unlock-${lang}`);
      await pressPad(PIN);
      await press(t('unlock.btn_unlock'));
      await atPath('/', PATIENCE);
      await seen('main[data-page="landing"]');
      await picture(`landing-${lang}`);
      await call('queue-dialog', JSON.stringify(onboarding.picture));
      await press(t('landing.tab_sign_in'));
      await press(t('landing.browse'));
      await until(`return vkButton(${JSON.stringify(t('landing.login_unlock_btn'))}) !== null;`, true);
      await fill('••••••••', MASTER);
      await picture(`sign-in-${lang}`);
      await press(t('landing.login_unlock_btn'));
      await atPath('/dashboard', PATIENCE);
      await seen('.vk-rail');
    });
  };

  // The language as a user switches it: its chip in Settings.
  const switchTo = (lang, label) =>
    step(`Settings switches the language to ${label}`, async () => {
      await railTo('/dashboard/settings');
      await press(label);
      await until('return document.documentElement.lang;', lang);
      await until(`return document.querySelector('main h1.vk-page-title')?.textContent.trim();`, say(lang, 'app_settings.title'));
    });

  await pass('en');
  await switchTo('de', 'Deutsch');
  await pass('de');
  await switchTo('en', 'English');
}
