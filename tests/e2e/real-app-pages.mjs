#!/usr/bin/env node
// The interface's main flows in the real test-build program: its own window, web engine, bridge
// and back end, driven through the automation channel (lib/real-app.mjs), with the network helper
// the program places itself and the stand-in maker server for the enrolment of a new login
// picture. Runs inside tests/display/rig.sh (display, session bus, software TPM).
//
//   node real-app-pages.mjs <vornakite-app>
//
// Steps run in order, each from where the last one ended; after a failed one the rest are
// reported as not run. With VK_E2E_ARTIFACTS set, each step leaves pictures of the window there.
// Exit 77 when the program embeds another interface than the built one.
import assert from 'node:assert/strict';

import { bridgeInvoke, ONBOARDING_ENV, realAppOnboarding } from './lib/real-app-onboarding.mjs';
import { realAppRun } from './lib/real-app-run.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { windowGeometry } from './lib/window-geometry.mjs';
import { describeFrames, sampleScreen } from './lib/window-frames.mjs';

const { home, step, run } = realAppRun('real-app-pages.mjs', { scratchPrefix: 'vk-pages-' });

const PIN = '135790';
const MASTER = 'correct horse battery';
const ENTRY = { name: 'Example Bank', user: 'me@example.org', password: 'S3cret-Example-pw!' };

// Where a view shows nothing its page painted, the test build shows this colour (the program
// shows the interface's background there), so that pictures of the window tell a view that has
// not painted yet from the page's own dark background. The curtain over a lock's page waits for
// its paint however busy the machine is: its deadline, which shows the view as it stands, is
// for a page that never paints (where the program would show its dark background, not this
// colour).
const UNPAINTED = [255, 0, 255];
const unpaintedEnv = {
  VORNAKITE_TEST_UNPAINTED_COLOUR: `rgb(${UNPAINTED.join(',')})`,
  VORNAKITE_TEST_CURTAIN_SECONDS: '3600',
};

await run({ appOptions: { shotPrefix: 'real-app-pages', env: { ...ONBOARDING_ENV, ...unpaintedEnv } }, steps: runSteps });

async function runSteps(app) {
  const { call, js, until, press, fill, atPath, seen, showsText, shot } = app;
  const invoke = bridgeInvoke(app);
  const onboarding = realAppOnboarding({
    app,
    home,
    PIN,
    MASTER,
    shots: {
      trustRoot: '01-setup-trust-root',
      pin: '02-setup-pin',
      saving: '03-setup-saving',
      startPage: '04-start-page',
      creationForm: '05-creation-form',
      creationRunning: '06-creation-running',
      creationDone: '07-creation-done',
      words: '08-twelve-words',
      wordsTypedBack: '09-words-typed-back',
      backupFile: '10-backup-file',
      dashboard: '11-dashboard',
    },
  });
  const { picture, pressPad } = onboarding;
  const railTo = (route) =>
    until(
      `const link = document.querySelector('.vk-rail a[href=${JSON.stringify(route)}]');
       if (!link) return false; vkClick(link); return true;`,
      true,
    );
  const title = () => js("return document.querySelector('main h1.vk-page-title')?.textContent.trim() ?? null;");

  // Refusals of the page policy and script errors, and the number of dialogs opened, collected
  // in each document of the run (every lock loads the locked start in a new one) and added up.
  const watchPage = () => js(`window.__vkProblems = [];
    window.__vkDialogs = 0;
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.matches('[role="dialog"]')) window.__vkDialogs += 1;
        window.__vkDialogs += node.querySelectorAll('[role="dialog"]').length;
      }
    }).observe(document.body, { subtree: true, childList: true });
    document.addEventListener('securitypolicyviolation', (e) => window.__vkProblems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
    window.addEventListener('error', (e) => window.__vkProblems.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__vkProblems.push('rejection: ' + String(e.reason?.message ?? e.reason)));
    return null;`);
  const seenProblems = [];
  let seenDialogs = 0;
  const harvestPage = async () => {
    const { problems, dialogs } = await js('return { problems: window.__vkProblems ?? null, dialogs: window.__vkDialogs };');
    assert.ok(Array.isArray(problems), 'a document of the run was not watched');
    seenProblems.push(...problems);
    seenDialogs += dialogs;
  };
  await watchPage();
  // The lock button's notice on the page, counted; and two frames drawn since the page showed, by
  // when a notice held for the page would be on it.
  const lockNotices = "return [...document.querySelectorAll('.vk-toast[data-state=\"open\"] .vk-toast-title')].filter((n) => n.textContent === 'App locked').length;";
  const framesDrawn = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';

  // Waits until the page has been loaded anew by locks `count` times in all.
  const renewedTo = async (count) => {
    for (const end = Date.now() + PATIENCE; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      if ((await call('page-renewals')) >= count) return;
    }
    assert.fail(`the page was not loaded anew ${count} times in all`);
  };

  // A lock as the user sees it and as a test reads it: from just before `lock` until the locked
  // start has drawn its unlock page, the window is sampled as fast as the display gives pictures,
  // and no picture may be mostly white (the engine's empty page), leave the interface's dark
  // background or show any of a view that has painted nothing yet. All the while a page read
  // that waits for a frame goes out every few milliseconds (some reach the page that goes, some
  // the one that comes before its locked start replaces it): each is answered, or fails at once
  // when its page is replaced, and none waits out the patience.
  const throughLock = async (lock, locked) => {
    const screen = sampleScreen(windowGeometry(), { marks: { unpainted: UNPAINTED } });
    await screen.firstFrame();
    const started = performance.now();
    const reads = [];
    let reading = true;
    const reader = (async () => {
      while (reading) {
        const sent = performance.now() - started;
        reads.push(js(`${framesDrawn} return location.pathname;`).then(
          () => null,
          (error) => (/timed out/.test(error.message) ? `a read sent ${sent.toFixed(0)} ms into the lock: ${error.message.slice(0, 80)}` : null),
        ));
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    let frames;
    try {
      // The page that asks for the lock may be gone before its script's answer comes back: its
      // read then fails at once, and the lock goes on.
      await lock().catch((error) => {
        if (!/the page was replaced before it answered/.test(error.message)) throw error;
      });
      await locked();
      await atPath('/unlock');
      await seen('main[data-page="unlock"]');
      await js(`${framesDrawn} return null;`);
    } finally {
      reading = false;
      await reader;
      frames = await screen.stop();
    }
    const wrong = (f) => f.white > 0.5 || f.background < 0.5 || f.marks.unpainted > 0.01;
    const seenOnScreen = describeFrames(frames, wrong);
    const most = (share) => Math.max(...frames.map(share)).toFixed(2);
    console.log(`# the lock on screen: ${seenOnScreen}; least background ${Math.min(...frames.map((f) => f.background)).toFixed(2)}, most white ${most((f) => f.white)}, most unpainted ${most((f) => f.marks.unpainted)}`);
    const faults = (await Promise.all(reads)).filter((r) => r !== null);
    if (frames.length < 2) faults.push('no pictures of the window during the lock');
    if (frames.some(wrong)) faults.push(`the window left its dark background during the lock: ${seenOnScreen}`);
    assert.deepEqual(faults, []);
  };

  for (const [name, body] of onboarding.steps) await step(name, body);

  await step('later start: "/unlock" with the PIN, then the sign-in with the picture leads to "/dashboard"', async () => {
    await harvestPage();
    // Each lock shows the locked start in a new document: the page that sent lock_app is gone
    // before its script could report the answer.
    const renewed = await call('page-renewals');
    // Two locks sent by the page before the first is answered end it once: one new page, which
    // shows the notice of the lock it asked for.
    await throughLock(
      () => js("const send = window.__VORNAKITE__.invoke; send('lock_app', {}); send('lock_app', {}); return null;"),
      () => renewedTo(renewed + 1),
    );
    assert.equal(await call('page-renewals'), renewed + 1, 'the second lock of the same page loaded another page');
    await until(lockNotices, 1);
    // The idle lock shows none.
    await throughLock(() => call('emit-from-worker', 'app-locked "auto_lock"'), () => renewedTo(renewed + 2));
    await until(`${framesDrawn} ${lockNotices}`, 0);
    // A second lock while the first one's locked start has loaded but not yet drawn (a suspend's
    // lock, then the idle one): the page is loaded anew in the same view, and the window stays
    // dark until the second locked start has painted. The first one is held from drawing once it
    // has loaded (its script runs on until its process ends), so that the second lock finds it so
    // however fast the machine draws; the engine's answer that the held page can no longer give
    // must not take the second lock's curtain with it. A first one that had loaded before it
    // could be held is locked again.
    let renewals = renewed + 2;
    await throughLock(async () => {
      const holdAfterLoad = `if (window.__vkLeft || location.pathname !== '/unlock') return 'elsewhere';
        if (document.readyState === 'complete') return 'loaded';
        addEventListener('load', () => setTimeout(() => { for (;;); }));
        return 'held';`;
      const end = Date.now() + PATIENCE;
      for (let held = null; held !== 'held'; ) {
        await js('window.__vkLeft = true; return null;');
        const before = app.lines.length;
        await call('emit-from-worker', 'app-locked "auto_lock"');
        renewals += 1;
        // No pause between tries: the locked start loads within some tens of milliseconds.
        for (held = 'elsewhere'; held === 'elsewhere'; ) {
          assert.ok(Date.now() < end, 'the locked start was never held before its load');
          held = await js(holdAfterLoad).catch(() => 'elsewhere');
        }
        if (held === 'held') await app.waitLine((line, at) => at >= before && line === '- loaded vornakite://localhost/unlock', PATIENCE);
        else await renewedTo(renewals);
      }
      await call('emit-from-worker', 'app-locked "auto_lock"');
      renewals += 1;
    }, () => renewedTo(renewals));
    await watchPage();
    await pressPad(PIN);
    await shot('12-unlock-pin');
    await press('Unlock');
    await atPath('/', PATIENCE);
    await seen('main[data-page="landing"]');
    await call('queue-dialog', JSON.stringify(picture));
    await press('Sign In');
    await press('Browse');
    await until("return vkButton('Unlock login file') !== null;", true);
    await fill('••••••••', MASTER);
    await shot('13-sign-in');
    await press('Unlock login file');
    await atPath('/dashboard', PATIENCE);
    await seen('.vk-rail');
    await shot('14-signed-in');
    const status = await invoke('get_vault_status');
    assert.equal(status.value?.isUnlocked, true, JSON.stringify(status));
  });

  await step('a password entry is created, revealed and deleted', async () => {
    await railTo('/dashboard/passwoerter');
    await atPath('/dashboard/passwoerter');
    await until("return document.querySelector('main h1.vk-page-title')?.textContent.trim();", 'Passwords');
    await press('New Password');
    await fill('Name', ENTRY.name, { scope: 'dialog' });
    await fill('User/Email', ENTRY.user, { scope: 'dialog' });
    await fill('Password', ENTRY.password, { scope: 'dialog' });
    await shot('15-entry-new');
    await press('Save', { scope: 'dialog' });
    await until("return document.querySelector('[role=\"dialog\"]') === null;", true, PATIENCE);
    const listed = await invoke('get_entries');
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const entries = Array.isArray(listed.value) ? listed.value : listed.value?.entries;
    const entry = entries?.find((e) => e.name === ENTRY.name);
    assert.ok(entry, JSON.stringify(listed.value));
    assert.equal(entry.username, ENTRY.user);
    const row = `[data-testid="entry-${entry.id}"]`;
    await seen(row);
    // The password stays hidden until asked for.
    assert.equal(await js(`return document.querySelector('${row}').textContent.includes(${JSON.stringify(ENTRY.password)});`), false);
    await shot('16-entry-created');

    await press('Show password', { scope: row });
    await until(`return document.querySelector('${row} [data-testid="password-area"]')?.textContent.includes(${JSON.stringify(ENTRY.password)}) ?? false;`, true);
    await shot('17-entry-revealed');
    await press('Hide password', { scope: row });
    await until(`return document.querySelector('${row}').textContent.includes(${JSON.stringify(ENTRY.password)});`, false);

    await press('Delete', { scope: row });
    await until(`return document.querySelector('[role="dialog"]')?.textContent.includes('Delete entry?') ?? false;`, true);
    await shot('18-entry-delete-asked');
    await press('Delete', { scope: 'dialog' });
    await until(`return document.querySelector('${row}') === null;`, true, PATIENCE);
    const after = await invoke('get_entries');
    const left = Array.isArray(after.value) ? after.value : after.value?.entries;
    assert.equal(left?.some((e) => e.id === entry.id), false, JSON.stringify(after));
    await shot('19-entry-deleted');
  });

  // The pages behind the rail's security and settings entries, each as the rail opens it.
  const pages = [
    { route: '/dashboard/backup', heading: 'Backup', picture: '20-backup' },
    { route: '/dashboard/exchange', heading: 'Transfer', picture: '21-exchange' },
    { route: '/dashboard/settings', heading: 'Settings', picture: '22-settings' },
  ];
  for (const page of pages) {
    await step(`the rail opens ${page.route} and its page renders`, async () => {
      await railTo(page.route);
      await atPath(page.route);
      await until("return document.querySelector('main h1.vk-page-title')?.textContent.trim();", page.heading);
      assert.equal(await js('return document.querySelector(\'[data-testid="error-page"], .vk-error-page\') === null;'), true);
      await shot(page.picture);
    });
  }

  await step('the rail opens /dashboard/krypto: the delivered build shows its notice', async () => {
    const delivered = await js(`return document.querySelector('.vk-rail a[href="/dashboard/krypto"] .vk-rail-badge') !== null;`);
    await railTo('/dashboard/krypto');
    await atPath('/dashboard/krypto');
    if (delivered) {
      await seen('[data-testid="crypto-coming-soon"]');
      await showsText('Coming Soon');
    } else {
      console.log('# the interface was built with the crypto wallets switched on');
      await until("return document.querySelector('main h1.vk-page-title') !== null;", true);
      assert.match(await title(), /^Crypto/);
    }
    await shot('23-crypto');
  });

  await step('the rail\'s lock button locks and leads to "/unlock", where its notice shows once', async () => {
    await harvestPage();
    const renewed = await call('page-renewals');
    // A double click: the second click comes before the button is drawn busy.
    await throughLock(
      () => until(`const b = vkButton('Lock vault', '.vk-rail');
        if (!b || b.disabled) return false; vkClick(b); vkClick(b); return true;`, true),
      () => renewedTo(renewed + 1),
    );
    assert.equal(await call('page-renewals'), renewed + 1, 'a double click on the lock button loaded two pages');
    await until(lockNotices, 1);
    const status = await invoke('get_vault_status');
    assert.equal(status.value?.isUnlocked, false, JSON.stringify(status));
    await shot('24-locked');
  });

  await step('the run met no policy refusal and no script error', async () => {
    // Dialogs were opened; their scroll lock is a class of the style sheet, so nothing is refused.
    assert.deepEqual(seenProblems, []);
    assert.ok(seenDialogs > 0, 'the run opened dialogs');
    console.log(`# ${seenDialogs} dialogs opened`);
  });
}
