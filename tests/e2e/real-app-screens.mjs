#!/usr/bin/env node
// Pictures of every page of the real test-build program in one language (English or German),
// each at 1600 x 1000 and at the smallest window the program allows, as a new user meets them:
// the first start in that language, the pages of the rail with a few entries, 2FA accounts, notes
// and contacts in them, the main dialogs, the hidden vault's wizard and open form, its file
// browser and the viewer on a picture, a PDF, a WAV and a short clip, and the lock,
// recovery-phrase, unlocking and sign-in pages; at the end the language is switched to the other
// one as a user does, in Settings. No picture may show anything wider than the window or a text
// key in place of its text. Runs inside tests/display/rig.sh (display, session bus, software TPM).
//
//   node real-app-screens.mjs <vornakite-app> [en|de]
//
// With VK_E2E_ARTIFACTS set, the pictures (of the program's window) are kept in
// $VK_E2E_ARTIFACTS/screens-real as <page>-<en|de>-<width>x<height>.png (the first start's
// language chooser, one page in both languages, without a language). Exit 77 when the program
// embeds another interface than the built one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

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
import { pdfWithPages } from './lib/sample-files.mjs';
import { assertNoScreenFaults, screenFaults } from './lib/screen-faults.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { LANGUAGE_NAMES, say } from './lib/ui-texts.mjs';

const lang = process.argv[3] ?? 'en';
if (!(lang in LANGUAGE_NAMES)) {
  console.error('usage: real-app-screens.mjs <vornakite-app> [en|de]');
  process.exit(2);
}
const otherLang = lang === 'en' ? 'de' : 'en';
const { home, scratch, step, run } = realAppRun('real-app-screens.mjs', { scratchPrefix: 'vk-screens-' });

const PIN = '135790';
const MASTER = 'correct horse battery';
const VAULT_PASSWORD = 'screens run vault password';

const media = join(scratch, 'media');

// The vault's files: a short video with sound, a picture, two PDF pages and a tone.
function makeFiles() {
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, 'Harbour.png'), noisePng(320, 200));
  writeFileSync(join(media, 'Harbour map.pdf'), pdfWithPages(2));
  const ffmpeg = (args) => {
    const run = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);
    assert.equal(run.status, 0, `ffmpeg ${args.join(' ')}: ${run.stderr}`);
  };
  ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=4',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
    '-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '300k', '-c:a', 'libvorbis', '-shortest',
    join(media, 'Harbour walk.webm'),
  ]);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=22050:duration=3', '-ac', '1', join(media, 'Harbour bells.wav')]);
}

// The folder holds the last run's pictures of each language: this run clears those of its own.
const shotsFolder = process.env.VK_E2E_ARTIFACTS ? join(process.env.VK_E2E_ARTIFACTS, 'screens-real') : null;
const ownShot = (f) => f.includes(`-${lang}-`) || (lang === 'en' && f.startsWith('first-start-language-'));
if (shotsFolder) {
  mkdirSync(shotsFolder, { recursive: true });
  for (const f of readdirSync(shotsFolder).filter(ownShot)) rmSync(join(shotsFolder, f), { force: true });
}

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

  // The two window sizes of every picture: 1600 x 1000 (the whole display) and the smallest the
  // window takes, as the program answers a request for none at all.
  let sizes = [];
  const sizeTo = async ([width, height]) => {
    assert.deepEqual(await call('window-size', `${width} ${height}`), { width, height });
    await until('return [innerWidth, innerHeight];', [width, height]);
  };

  // The window as it stands, checked and kept at both sizes: the page and any open dialog,
  // measured in the page's own fonts once nothing on it is still loading.
  const picture = async (name) => {
    for (const size of sizes) {
      await sizeTo(size);
      const what = `${name}-${size.join('x')}`;
      await until(`await document.fonts.ready;
        return !document.querySelector('main .vk-spinner, main [aria-busy="true"], [role="dialog"] .vk-spinner');`, true, PATIENCE);
      const found = await js(`return (${screenFaults})('main, [role="dialog"]');`);
      assertNoScreenFaults(found, what);
      await app.shot(what);
    }
  };
  // The onboarding's pictures go through the same check.
  const checked = { ...app, shot: (name) => picture(name) };

  // The answers of the named commands are held back in the page until released, so that a page
  // shown only while a command runs (the unlocking page) stands still for its pictures; the
  // command itself runs in the back end as ever. The page's calls and answers travel as events on
  // the document, which a listener on the window sees first.
  const holdAnswers = (command) =>
    js(`if (!window.__vkHeld) {
        const held = (window.__vkHeld = { commands: new Set(), ids: new Set(), answers: [] });
        document.addEventListener('vornakite-ipc-request', (e) => {
          try { const r = JSON.parse(e.detail); if (held.commands.has(r.command)) held.ids.add(r.id); } catch {}
        }, true);
        window.addEventListener('vornakite-ipc-reply', (e) => {
          let r = null; try { r = JSON.parse(e.detail); } catch {}
          if (!r || !held.ids.has(r.id)) return;
          held.ids.delete(r.id); e.stopImmediatePropagation(); held.answers.push(e.detail);
        }, true);
      }
      window.__vkHeld.commands.add(${JSON.stringify(command)});
      return null;`);
  const heldAnswers = (count) => until('return window.__vkHeld.answers.length;', count, PATIENCE);
  const releaseAnswers = (command) =>
    js(`const held = window.__vkHeld;
      held.commands.delete(${JSON.stringify(command)});
      for (const detail of held.answers.splice(0)) document.dispatchEvent(new CustomEvent('vornakite-ipc-reply', { detail }));
      return null;`);

  const railTo = async (route) => {
    await until(
      `const link = document.querySelector('.vk-rail a[href=${JSON.stringify(route)}]');
       if (!link) return false; vkClick(link); return true;`,
      true,
    );
    await atPath(route);
    await seen('main');
  };
  const dialogOpen = (ms) => until(`return document.querySelector('[role="dialog"]') !== null;`, true, ms);
  const closeDialog = async () => {
    await until(`const b = document.querySelector('[role="dialog"] .vk-modal-close');
      if (b) vkClick(b); return document.querySelector('[role="dialog"]') === null;`, true);
  };
  const go = (route) =>
    js(`vkGo(${JSON.stringify(route)}); return null;`);

  await step('the window takes 1600 x 1000 and, asked for less than its minimum, its smallest size', async () => {
    await sizeTo([1600, 1000]);
    const smallest = await call('window-size', '0 0');
    assert.ok(smallest.width > 0 && smallest.width < 1600 && smallest.height > 0 && smallest.height < 1000, JSON.stringify(smallest));
    sizes = [[1600, 1000], [smallest.width, smallest.height]];
    await until('return [innerWidth, innerHeight];', sizes[1]);
  });

  const firstStart = (page) => `first-start-${page}-${lang}`;
  const onboarding = realAppOnboarding({
    app: checked,
    home,
    PIN,
    MASTER,
    lang,
    shots: {
      // The chooser is one page in both languages.
      language: lang === 'en' ? 'first-start-language' : null,
      trustRoot: firstStart('trust-root'),
      pin: firstStart('pin'),
      startPage: firstStart('landing'),
      creationForm: firstStart('login-picture'),
      creationDone: firstStart('recovery-intro'),
      words: firstStart('recovery-words'),
      wordsTypedBack: firstStart('words-typed-back'),
      backupFile: firstStart('backup-file'),
    },
  });
  const { pressPad } = onboarding;
  const t = (key, params) => say(lang, key, params);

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

  // The hidden vault, made and filled through commands and closed, then opened through the page's
  // open form.
  const files = ['/Harbour bells.wav', '/Harbour map.pdf', '/Harbour walk.webm', '/Harbour.png'];
  const viewer = (path) => `/dashboard/tresore/preview?path=${encodeURIComponent(path)}&dir=${encodeURIComponent('/')}`;
  // The picture of the page once its <img> has loaded.
  const loaded = (selector) => `const img = document.querySelector(${JSON.stringify(selector)});
    return !!img && img.complete && img.naturalWidth > 0;`;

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
      if (!b) return false; vkClick(b); return document.querySelector('${receiving}') !== null;`, true);
    await call('queue-dialog', JSON.stringify(packageFile));
    await press(t('exchange_page.import_choose_file'), { scope: receiving });
    await fill(t('exchange_page.passphrase_label'), transfer, { scope: receiving });
    await press(t('exchange_page.btn_preview'), { scope: receiving });
    await seen('[data-testid="import-preview"]', PATIENCE);
    await picture(`transfer-import-preview-${lang}`);
  });

  await step(`${lang}: the hidden vault wizard's steps, then the vault opened through its open form`, async () => {
    const container = await makeHiddenVault(invokeLong, { home, filename: 'holiday', password: VAULT_PASSWORD });
    await addToHiddenVault(invokeLong, media, files);
    // The one-time media introduction is acknowledged as its "Got it" does.
    await must('set_media_intro_ack', { version: '1' });
    assert.equal((await invoke('close_hidden_vault')).ok, true);
    const form = '.vk-vault-form';
    await railTo('/dashboard/tresore');
    await until(`const c = document.querySelectorAll('main .vk-choice-card')[0]; if (!c) return false; vkClick(c); return true;`, true, PATIENCE);
    await seen(form);
    await call('queue-dialog', JSON.stringify(home));
    await press(t('tresore.select_folder'));
    await until(`return document.querySelector('${form} .vk-path')?.textContent.trim();`, home);
    await picture(`vault-wizard-location-${lang}`);
    await press(t('common.next'));
    await seen(`${form} .vk-radio-row`);
    await picture(`vault-wizard-size-${lang}`);
    await press(t('common.next'));
    await fill(t('tresore.password_placeholder'), 'a vault password of screens');
    await fill(t('tresore.confirm_password'), 'a vault password of screens');
    await seen('[data-testid="strength"]');
    await picture(`vault-wizard-password-${lang}`);
    // Back through the steps to the two choices; nothing is made.
    for (const view of ['step2_size', 'step1_location', 'select_type']) {
      await press(t('common.back'));
      await seen(`main[data-view="${view}"]`);
    }

    await until(`const c = document.querySelectorAll('main .vk-choice-card')[1]; if (!c) return false; vkClick(c); return true;`, true);
    await seen('[data-testid="open-path"]');
    await call('queue-dialog', JSON.stringify(container));
    await press(t('tresore.select_file'));
    await until(`return document.querySelector('[data-testid="open-path"]')?.textContent.trim();`, container);
    await fill(t('tresore.password_placeholder'), VAULT_PASSWORD);
    await picture(`vault-open-${lang}`);
    await press(t('tresore.open_vault_btn'));
    await seen('[data-testid="vault-browser"]', PATIENCE);
    for (const path of files) await seen(`[data-testid="vault-entry-${path}"]`, PATIENCE);
    await picture(`vault-files-${lang}`);
  });

  await step(`${lang}: the viewer on a picture, a PDF page and a WAV, and the media player on a short clip`, async () => {
    await go(viewer('/Harbour.png'));
    await until(loaded('[data-testid="viewer-image"]'), true, PATIENCE);
    await picture(`viewer-picture-${lang}`);

    await go(viewer('/Harbour map.pdf'));
    await until(loaded('[data-testid="pdf-image"]'), true, PATIENCE);
    await picture(`viewer-pdf-${lang}`);

    const audio = '[data-testid="audio-player"] audio';
    await go(viewer('/Harbour bells.wav'));
    await until(`return (document.querySelector(${JSON.stringify(audio)})?.src ?? '').startsWith('blob:');`, true, PATIENCE);
    await until(`const a = document.querySelector(${JSON.stringify(audio)}); return !!a && (a.error !== null || a.readyState >= 1);`, true, PATIENCE);
    assert.equal(await js(`return document.querySelector(${JSON.stringify(audio)}).error?.code ?? null;`), null);
    await picture(`viewer-audio-${lang}`);

    const video = '[data-testid="video-player"] video';
    await go(viewer('/Harbour walk.webm'));
    await seen(video, PATIENCE);
    await js(`void document.querySelector(${JSON.stringify(video)}).play().catch(() => undefined); return null;`);
    await until(`const v = document.querySelector(${JSON.stringify(video)});
      return !!v && (v.error !== null || v.currentTime > 1);`, true, PATIENCE);
    const state = await js(`const v = document.querySelector(${JSON.stringify(video)}); v.pause();
      return { error: v.error ? v.error.code : null, src: v.currentSrc };`);
    assert.equal(state.error, null, JSON.stringify(state));
    await picture(`media-player-${lang}`);
    assert.equal((await invoke('close_hidden_vault')).ok, true);
  });

  await step(`${lang}: the lock, recovery-phrase, unlocking and sign-in pages`, async () => {
    await press(t('sidebar.lock_vault'), { scope: '.vk-rail' });
    await atPath('/unlock', PATIENCE);
    await seen('main[data-page="unlock"]');
    // The lock's notice, in the chosen language, once, on the page the lock loaded.
    await until(`return [...document.querySelectorAll('.vk-toast[data-state="open"] .vk-toast-title')]
      .filter((n) => n.textContent === ${JSON.stringify(t('sidebar.toast_locked'))}).length;`, 1);
    await picture(`unlock-${lang}`);

    // The words page is reached inside the interface (no page links to it) and left by its
    // own link back to the PIN pad.
    await go('/unlock/recovery-phrase');
    await seen('main[data-page="recovery-phrase"]');
    await fill(t('login_seal.unlock_phrase_placeholder'), onboarding.phrase().join(' '));
    await picture(`sign-in-recovery-phrase-${lang}`);
    await press(t('login_seal.unlock_back_link'));
    await atPath('/unlock');
    await seen('main[data-page="unlock"]');

    await holdAnswers('derive_key_with_stored_pin');
    await pressPad(PIN);
    await press(t('unlock.btn_unlock'));
    await atPath('/unlocking', PATIENCE);
    await heldAnswers(1);
    await seen('main[data-page="unlocking"]');
    await picture(`unlocking-${lang}`);
    await releaseAnswers('derive_key_with_stored_pin');
    await atPath('/', PATIENCE);
    await seen('main[data-page="landing"]');
    await picture(`landing-${lang}`);
    await call('queue-dialog', JSON.stringify(onboarding.picture));
    await press(t('landing.tab_sign_in'));
    await press(t('landing.browse'));
    await until(`return vkButton(${JSON.stringify(t('landing.login_unlock_btn'))}) !== null;`, true);
    await fill('••••••••', MASTER);
    await picture(`sign-in-${lang}`);
    // Without a security key the sign-in ends on this page and leads to the dashboard.
    await press(t('landing.login_unlock_btn'));
    await atPath('/dashboard', PATIENCE);
    await seen('.vk-rail');
  });

  // The language as a user switches it: its chip in Settings.
  await step(`Settings switches the language to ${LANGUAGE_NAMES[otherLang]}`, async () => {
    await railTo('/dashboard/settings');
    await press(LANGUAGE_NAMES[otherLang]);
    await until('return document.documentElement.lang;', otherLang);
    await until(`return document.querySelector('main h1.vk-page-title')?.textContent.trim();`, say(otherLang, 'app_settings.title'));
  });
}
