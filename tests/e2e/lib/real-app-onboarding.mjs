// The first start of the real test-build program driven through its automation channel
// (lib/real-app.mjs): set-up with a PIN, a login picture made with the stand-in maker server, the
// twelve words typed back and the backup-file step, up to "/dashboard". Also the step runner and
// the bridge call every script on the real program uses.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { orderedRunner } from './ordered-run.mjs';
import { noisePng } from './png.mjs';
import { PATIENCE } from './patience.mjs';
import { LOWERED_COSTS } from './test-costs.mjs';
import { LANGUAGE_NAMES, say } from './ui-texts.mjs';

// Steps run in order, each from where the last one ended; after a failed one the rest are
// reported as not run, unless it ran with `{ alone: true }`. A failed step leaves what the page
// showed and a picture of the window.
export function stepRunner(currentApp) {
  const { run, results, exitCode } = orderedRunner({
    noun: 'step',
    onFailure: async () => {
      const app = currentApp();
      const text = await app?.shown();
      if (text) console.log(`  page at ${text.split('\n').join('\n  ')}`);
      await app?.shot('failed').catch(() => {});
    },
  });
  return { step: (name, fn, options) => run(name, fn, options), results, summary: exitCode };
}

// A command through the window's bridge: { ok: true, value } or { ok: false, error }.
// A command called here stands for what the user would have done on the page, so it is led by the
// pointer moving, as those actions are: the page reports the user as active (see vkPoint).
export function bridgeInvoke(app) {
  return (command, args = {}) =>
    app.js(`vkPoint(document.body); return await window.__VORNAKITE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(
          (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));`);
}

// A command that may outlast one automation answer: started in the page, its outcome waited for
// as long as `ms`. { ok: true, value } or { ok: false, error }.
export function bridgeInvokeLong(app) {
  let slow = 0;
  return async (command, args, ms = PATIENCE) => {
    const slot = `__vkSlow${++slow}`;
    await app.js(`window.${slot} = null; vkPoint(document.body);
      window.__VORNAKITE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(
        (value) => { window.${slot} = { ok: true, value }; }, (error) => { window.${slot} = { ok: false, error }; });
      return null;`);
    await app.until(`return window.${slot} !== null;`, true, ms);
    return app.js(`return window.${slot};`);
  };
}

// A hidden vault of 16 MiB that looks like a ZIP file, made through the commands in <home>/vaults
// (which holds nothing else) and left open; answers the container file's path.
export async function makeHiddenVault(invokeLong, { home, filename, password }) {
  const folder = join(home, 'vaults');
  mkdirSync(folder, { recursive: true });
  const made = await invokeLong('create_container', {
    request: {
      location: folder,
      filename,
      camouflage: 'zip',
      size: 'custom',
      customSizeBytes: 16 * 1024 * 1024,
      password,
      enableDecoy: false,
    },
  });
  assert.equal(made.ok, true, JSON.stringify(made));
  const [file, ...others] = readdirSync(folder);
  assert.deepEqual(others, [], 'one container file');
  return join(folder, file);
}

// Brings each of the open vault's `files` ("/name") in from the file of that name in `folder`.
export async function addToHiddenVault(invokeLong, folder, files) {
  for (const path of files) {
    const added = await invokeLong('add_to_hidden_vault', { filePath: join(folder, path.slice(1)), vaultPath: path });
    assert.equal(added.value?.vaultPath, path, JSON.stringify(added));
  }
}

// The real program of these runs starts with the lowered key derivation costs.
export const ONBOARDING_ENV = { ...LOWERED_COSTS };

// The four first-start steps as [name, body] pairs, with a fresh 2100 x 2100 cover written to
// home/login.png, in the language `lang` chosen at the start ("en" or "de"). Pictures are kept
// under the names `shots` gives (none where it gives none).
export function realAppOnboarding({ app, home, PIN, MASTER, shots = {}, lang = 'en' }) {
  const { call, js, until, press, fill, atPath, seen, showsText } = app;
  const t = (key, params) => say(lang, key, params);
  const wordLabel = t('login_seal.verify_slot_label').split('{n}')[0];
  const shot = (key) => (shots[key] ? app.shot(shots[key]) : Promise.resolve(null));
  const invoke = bridgeInvoke(app);
  const picture = join(home, 'login.png');
  writeFileSync(picture, noisePng(2100, 2100));
  const pressPad = async (digits) => {
    for (const digit of digits) await press(digit);
  };
  let words = [];

  const steps = [
    ['set-up: the chip as trust root and PIN 135790 twice lead to the start page', async () => {
      await showsText('Choose your language');
      await shot('language');
      await press(LANGUAGE_NAMES[lang], { scope: 'document' });
      await seen('main[data-page="setup"]');
      await showsText(t('setup.trust_root.platform_hsm.label'));
      await shot('trustRoot');
      await press(t('common.next'));
      await until("return document.querySelector('main h2')?.textContent;", t('setup.step_create_title'));
      await pressPad(PIN);
      await shot('pin');
      await press(t('common.next'));
      await until("return document.querySelector('main h2')?.textContent;", t('setup.step_confirm_title'));
      await pressPad(PIN);
      await press(t('setup.step_confirm_btn'));
      await seen('[data-testid="progress-pct"]');
      await shot('saving');
      await atPath('/', PATIENCE);
      await seen('main[data-page="landing"]');
      await shot('startPage');
    }],

    ['creation: a login picture made with the stand-in maker server ends in the words introduction', async () => {
      await call('queue-dialog', JSON.stringify(picture));
      await press(t('landing.tab_create'));
      await press(t('landing.browse'));
      await showsText('login.png');
      await fill(t('landing.create_password_placeholder'), MASTER);
      await fill(t('landing.create_confirm_placeholder'), MASTER);
      await shot('creationForm');
      await press(t('landing.create_btn_default'));
      await seen('[data-testid="creation-panel"]');
      await shot('creationRunning');
      await until(`return vkButton(${JSON.stringify(t('login_seal.intro_continue'))}, 'dialog') !== null;`, true, PATIENCE);
      await shot('creationDone');
      const analysed = await invoke('analyze_carrier', { path: picture });
      assert.equal(analysed.value?.existingPayloadKind, 'loginStego', JSON.stringify(analysed));
    }],

    ['the twelve words are shown and four of them typed back', async () => {
      await press(t('login_seal.intro_continue'), { scope: 'dialog' });
      await seen('[data-testid="phrase-cells"]', PATIENCE);
      words = await js(`return [...document.querySelectorAll('[data-testid="phrase-cells"] .vk-phrase-cell > span:last-child')]
        .map((cell) => cell.textContent.trim());`);
      assert.equal(words.length, 12, JSON.stringify(words));
      assert.ok(words.every((w) => /^\p{L}+$/u.test(w)), JSON.stringify(words));
      await shot('words');
      await until(`const box = [...document.querySelectorAll('[role="dialog"] label')]
          .find((l) => l.textContent.includes(${JSON.stringify(t('login_seal.enroll_checkbox'))}))?.querySelector('input');
        if (!box) return false; if (!box.checked) vkClick(box); return box.checked;`, true);
      await press(t('login_seal.enroll_continue'), { scope: 'dialog' });
      const slotSelector = JSON.stringify(`[role="dialog"] input[aria-label^="${wordLabel}"]`);
      await until(`return document.querySelectorAll(${slotSelector}).length;`, 4);
      const slots = await js(`return [...document.querySelectorAll(${slotSelector})]
        .map((i) => Number(i.getAttribute('aria-label').slice(${wordLabel.length})));`);
      assert.equal(slots.length, 4, JSON.stringify(slots));
      for (const n of slots) await fill(t('login_seal.verify_slot_label', { n }), words[n - 1], { scope: 'dialog' });
      await shot('wordsTypedBack');
      await press(t('login_seal.verify_confirm'), { scope: 'dialog' });
      await seen('[data-testid="rescue-file"]', PATIENCE);
    }],

    ['the backup-file step, then "/dashboard"', async () => {
      const backup = join(home, 'VornaKite-Backup.vornakite-backup');
      await call('queue-dialog', JSON.stringify(backup));
      await press(t('login_seal.ort_rescue_pick'), { scope: 'dialog' });
      await showsText(backup);
      await press(t('login_seal.ort_check'), { scope: 'dialog' });
      const refusal = t('login_seal.ort_failed_backup');
      // The write and its proof run on the program's worker pool beside the machine's other work
      // (a minute and more on a loaded machine); the deadline only bounds a hung write.
      const outcome = await until(
        `if (document.body.textContent.includes(${JSON.stringify(refusal)})) return 'refused';
         return vkButton(${JSON.stringify(t('login_seal.ort_continue'))}, 'dialog') ? 'written' : null;`,
        'written',
        PATIENCE,
      ).catch(async (error) => {
        if ((await js(`return document.body.textContent.includes(${JSON.stringify(refusal)});`)) !== true) throw error;
        return 'refused';
      });
      await shot('backupFile');
      if (outcome === 'written') {
        assert.ok(existsSync(backup), 'the backup file was written');
        await press(t('login_seal.ort_continue'), { scope: 'dialog' });
        await press(t('login_seal.offer_later'), { scope: 'dialog' });
      } else {
        // A back end without the initial file backup: the set-up is confirmed as the step's
        // Continue does, and the page's own routing leads on to the dashboard.
        const direct = await invoke('create_initial_file_backup', { path: backup });
        assert.equal(direct.error?.code, 'COMMAND_NOT_AVAILABLE', JSON.stringify(direct));
        console.log('# backup-file step: create_initial_file_backup is not available; failure text shown');
        const confirmed = await invoke('confirm_login_recovery_setup');
        assert.equal(confirmed.ok, true, JSON.stringify(confirmed));
        await js("vkGo('/dashboard'); return null;");
      }
      await atPath('/dashboard');
      await seen('.vk-rail');
      await shot('dashboard');
    }],
  ];

  return { picture, pressPad, steps, phrase: () => words };
}

// The whole first start in one go, for runs that need a signed-in program rather than its steps.
export async function onboardRealApp(app, { home, PIN, MASTER }) {
  for (const [, body] of realAppOnboarding({ app, home, PIN, MASTER }).steps) await body();
}
