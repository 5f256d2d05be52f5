#!/usr/bin/env node
// Long names pasted without a space, in the real test-build program at its smallest window: the
// passwords list, the dashboard's recent credentials and the dialogs that name an entry. A name
// may be cut, but its text must not run over the row's password, strength or action buttons, push
// anything out of its row or card, or widen the card; its tooltip wraps inside the window; a
// message that names it stays inside its dialog. At the same size an ordinary name is not cut, a
// row with its 2FA code stays one line, a form's message is in sight after its button, and the
// locked start of a German session speaks German from its first text on. Runs inside
// tests/display/rig.sh (display, session bus, software TPM).
//
//   node real-app-long-names.mjs <vornakite-app>
//
// With VK_E2E_ARTIFACTS set, pictures of the window are kept in $VK_E2E_ARTIFACTS/long-names.
// Exit 77 when the program embeds another interface than the built one.
import assert from 'node:assert/strict';

import { bridgeInvoke, ONBOARDING_ENV, onboardRealApp } from './lib/real-app-onboarding.mjs';
import { realAppRun } from './lib/real-app-run.mjs';
import { boxInSight } from './lib/in-sight.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { LANGUAGE_NAMES, say } from './lib/ui-texts.mjs';

const { home, step, run } = realAppRun('real-app-long-names.mjs', { scratchPrefix: 'vk-long-names-' });

const PIN = '135790';
const MASTER = 'correct horse battery';
// As a pasted address or token comes: one word of 222 characters.
const LONG_NAME = `Sparkasse-Online-Banking-${'x9'.repeat(90)}-${'Konto'.repeat(3)}-Ende`.slice(0, 222);
const LONG_USER = `${'someone.with.a.long.address.'.repeat(7)}@example.org`;
// Each case an entry whose row is looked at; the short one is the measure of an ordinary row.
const ENTRIES = [
  { key: 'short', name: 'Mail', username: 'me@example.org' },
  { key: 'long name', name: LONG_NAME, username: 'me@example.org' },
  { key: 'long username', name: 'Forum', username: LONG_USER },
];

await run({ appOptions: { shotFolder: 'long-names', shotWindow: true, env: ONBOARDING_ENV }, steps: runSteps });

// Runs in the page (as `return (${crowding})(…);`, so the body holds no line comments). For the
// box `boxSelector` (a row or card) and the controls `guardSelector` within it: the controls whose
// centre is not theirs to the pointer, the controls that visible text of the box runs over, text
// seen outside the box, and the box's width. Text counts as seen where no box around it between
// it and `boxSelector`'s box clips it.
function crowding(boxSelector, guardSelector) {
  const box = document.querySelector(boxSelector);
  if (!box) return { missing: boxSelector };
  box.scrollIntoView({ block: 'center', inline: 'nearest' });
  const meet = (a, b) => {
    const left = Math.max(a.left, b.left);
    const right = Math.min(a.right, b.right);
    const top = Math.max(a.top, b.top);
    const bottom = Math.min(a.bottom, b.bottom);
    return right - left > 0.5 && bottom - top > 0.5 ? { left, right, top, bottom } : null;
  };
  const seenText = [];
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) {
      let shown = rect;
      for (let up = node.parentElement; up && shown; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX !== 'visible' || style.overflowY !== 'visible') shown = meet(shown, up.getBoundingClientRect());
        if (up === box) break;
      }
      if (shown) seenText.push({ node, rect: shown });
    }
  }
  const label = (el) => el.getAttribute('aria-label') || el.dataset.testid || el.className || el.tagName.toLowerCase();
  const blocked = [];
  const overrun = [];
  for (const guard of box.querySelectorAll(guardSelector)) {
    const r = guard.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (!hit || !guard.contains(hit)) blocked.push(label(guard));
    if (seenText.some((t) => !guard.contains(t.node) && meet(t.rect, r))) overrun.push(label(guard));
  }
  const edge = box.getBoundingClientRect();
  const outside = seenText
    .filter((t) => t.rect.left < edge.left - 1 || t.rect.right > edge.right + 1)
    .map((t) => t.node.textContent.slice(0, 24));
  return {
    blocked,
    overrun,
    outside: [...new Set(outside)],
    width: Math.round(edge.width),
    windowWidth: window.innerWidth,
    pageWidth: document.documentElement.scrollWidth,
  };
}

// Runs in the page: whether the text of the element `selector` (a message in a dialog) is seen
// whole inside the dialog around it, and not wider than its own box.
function staysInDialog(selector) {
  const el = document.querySelector(selector);
  if (!el) return { missing: selector };
  const dialog = el.closest('[role="dialog"]').getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(el);
  const beyond = [...range.getClientRects()].filter((r) => r.left < dialog.left - 1 || r.right > dialog.right + 1).length;
  return { beyond, overflows: el.scrollWidth > el.clientWidth + 1 };
}

// Runs in the page: the pointer comes to rest on the start of the element `selector`, or leaves it
// again (`leave`), with the events the engine sends for a moving mouse.
function pointAt(selector, leave) {
  const el = document.querySelector(selector);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, clientX: r.left + Math.min(8, r.width / 2), clientY: (r.top + r.bottom) / 2, pointerType: 'mouse', isPrimary: true };
  const kinds = leave ? ['pointerout', 'mouseout'] : ['pointerover', 'mouseover', 'pointermove', 'mousemove'];
  for (const kind of kinds) el.dispatchEvent(kind.startsWith('pointer') ? new PointerEvent(kind, at) : new MouseEvent(kind, at));
  return true;
}

// Runs in the page: the one tooltip shown, its text and whether its box lies inside the window; or
// null while none is shown.
function tooltipShown() {
  const tips = [...document.querySelectorAll('[role="tooltip"]')].filter((tip) => tip.getBoundingClientRect().width > 0);
  if (tips.length !== 1) return null;
  const r = tips[0].getBoundingClientRect();
  return {
    text: tips[0].textContent,
    inside: r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight,
    box: [r.left, r.top, r.right, r.bottom].map(Math.round),
  };
}

// Runs in the page (as `return await (${bootView})();`): what the locked start's page shows
// before the interface's script has run, which is what the window paints first. The page is
// loaded as the program serves it, with the program's storage, into a frame of this page, and read
// when its markup is parsed and its style sheet applied: the interface's script runs only after
// that (a script of the page's markup runs once the style sheets before it are there). The frame's
// window is the one its first empty document had, so a listener put there before the page came
// sees the page's document change its state; a page that never reports it fails the step after
// `patience` ms, as every wait of the run does. `bootView(true)` removes the frame again.
async function bootView(remove, patience) {
  document.getElementById('vk-boot-probe')?.remove();
  if (remove) return null;
  const frame = document.createElement('iframe');
  frame.id = 'vk-boot-probe';
  frame.src = '/unlock';
  document.body.append(frame);
  return new Promise((resolve) => {
    frame.contentWindow.addEventListener('readystatechange', () => {
      const doc = frame.contentDocument;
      if (doc.readyState === 'interactive') resolve({ text: doc.body.innerText.trim(), boot: doc.querySelector('#root') !== null });
    }, true);
    setTimeout(() => resolve({ missed: 'the page in the frame never reported its markup parsed' }), patience);
  });
}

async function runSteps(app) {
  const { call, js, until, press, fill, atPath, seen, showsText } = app;
  const invoke = bridgeInvoke(app);
  const must = async (command, args) => {
    const answer = await invoke(command, args);
    assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
    return answer.value;
  };
  const railTo = async (route) => {
    await until(
      `const link = document.querySelector('.vk-rail a[href=${JSON.stringify(route)}]');
       if (!link) return false; vkClick(link); return true;`,
      true,
    );
    await atPath(route);
  };
  // Nothing on the page still loading, and the notices of the last steps closed (they lie over
  // the page's lower right corner).
  const settled = () =>
    until(`await document.fonts.ready;
      document.querySelectorAll('.vk-toast-close').forEach(vkClick);
      return !document.querySelector('main .vk-spin, main .vk-spinner, main [aria-busy="true"], .vk-toast');`, true, PATIENCE);
  const measure = (boxSelector, guardSelector) => js(`return (${crowding})(${JSON.stringify(boxSelector)}, ${JSON.stringify(guardSelector)});`);
  const assertUncrowded = (found, what, width) => {
    assert.equal(found.missing, undefined, `${what}: not shown`);
    assert.deepEqual(found.blocked, [], `${what}: controls covered`);
    assert.deepEqual(found.overrun, [], `${what}: text runs over controls`);
    assert.deepEqual(found.outside, [], `${what}: text out of its box`);
    assert.ok(found.pageWidth <= found.windowWidth, `${what}: the page is ${found.pageWidth} px wide in ${found.windowWidth}`);
    if (width !== undefined) assert.equal(found.width, width, `${what}: the box is ${found.width} px wide, an ordinary one ${width}`);
  };
  // The whole text of a line that may be cut shows when the pointer rests on it, in a tooltip that
  // wraps inside the window; no element of the line's row carries it as a title, which the engine
  // shows on one line however long it is, off the screen.
  const assertWholeOnHover = async (selector, text, what, picture) => {
    const row = selector.split(' ')[0];
    const titles = await js(`return [...document.querySelectorAll('${row}, ${row} [title]')].map((el) => el.getAttribute('title')).filter(Boolean);`);
    assert.ok(!titles.includes(text), `${what}: a title of the engine's own holds it`);
    assert.equal(await js(`return (${pointAt})(${JSON.stringify(selector)}, false);`), true, `${what}: not shown`);
    await until(`return (${tooltipShown})()?.text ?? null;`, text);
    const tip = await js(`return (${tooltipShown})();`);
    if (picture) await app.shot(picture);
    assert.ok(tip.inside, `${what}: the tooltip at ${JSON.stringify(tip.box)} leaves the window of ${JSON.stringify(await js('return [innerWidth, innerHeight];'))}`);
    await js(`return (${pointAt})(${JSON.stringify(selector)}, true);`);
    await until(`return (${tooltipShown})();`, null);
  };
  const closeDialog = () =>
    until(`const b = document.querySelector('[role="dialog"] .vk-modal-close');
      if (b) vkClick(b); return document.querySelector('[role="dialog"]') === null;`, true);

  await step('first start up to "/dashboard", at the smallest window of 1024 x 700', async () => {
    await onboardRealApp(app, { home, PIN, MASTER });
    assert.deepEqual(await call('window-size', '0 0'), { width: 1024, height: 700 });
    await until('return [innerWidth, innerHeight];', [1024, 700]);
  });

  // Stored as a user does, through the page's dialog (the page's read cache then knows the list
  // changed); the name goes in at once, as pasted.
  const addEntry = async ({ name, username }) => {
    await press('New Password');
    await fill('Name', name, { scope: 'dialog' });
    await fill('User/Email', username, { scope: 'dialog' });
    await fill('Password', 'S3cret-pw!', { scope: 'dialog' });
    await press('Save', { scope: 'dialog' });
    await until("return document.querySelector('[role=\"dialog\"]') === null;", true, PATIENCE);
  };

  const ids = {};
  let ordinaryCard = 0;
  await step('the recent credentials card with ordinary names keeps inside the window', async () => {
    await railTo('/dashboard/passwoerter');
    await addEntry(ENTRIES[0]);
    await railTo('/dashboard');
    await seen('[data-testid="recent-credentials"] .vk-credential');
    await settled();
    const found = await measure('[data-testid="recent-credentials"]', '.vk-entry-actions button');
    assertUncrowded(found, 'recent credentials');
    ordinaryCard = found.width;
  });

  await step('long names are stored', async () => {
    await railTo('/dashboard/passwoerter');
    for (const entry of ENTRIES.slice(1)) await addEntry(entry);
    const listed = await must('get_entries');
    const entries = Array.isArray(listed) ? listed : listed?.entries;
    for (const entry of ENTRIES) {
      ids[entry.key] = entries.find((e) => e.name === entry.name)?.id;
      assert.ok(ids[entry.key], `${entry.key}: ${JSON.stringify(entries.map((e) => e.name))}`);
    }
  });

  // Each check below starts from its own page with no dialog open, and runs whatever the one
  // before it found.
  const alone = { alone: true };
  await step('the recent credentials card with long names: buttons free, width as before', async () => {
    await closeDialog();
    await railTo('/dashboard/passwoerter');
    await railTo('/dashboard');
    for (const entry of ENTRIES) await seen(`[data-testid="credential-${ids[entry.key]}"]`);
    await settled();
    await app.shot('dashboard-1024x700');
    for (const entry of ENTRIES) {
      const row = `[data-testid="credential-${ids[entry.key]}"]`;
      assertUncrowded(await measure(row, '.vk-entry-actions button, .vk-strength'), `credential row, ${entry.key}`);
      await assertWholeOnHover(`${row} .vk-entry-name .vk-entry-line`, entry.name, `credential row, ${entry.key}: the name`);
      await assertWholeOnHover(`${row} .vk-credential-sub .vk-entry-line`, entry.username, `credential row, ${entry.key}: the username`);
    }
    assertUncrowded(await measure('[data-testid="recent-credentials"]', '.vk-entry-actions button'), 'recent credentials', ordinaryCard);
  }, alone);

  const rowGuards = '.vk-entry-actions button, [data-testid="password-area"], .vk-strength';
  await step('the passwords list with long names: every row as wide as an ordinary one, its buttons free', async () => {
    await closeDialog();
    await railTo('/dashboard');
    await railTo('/dashboard/passwoerter');
    for (const entry of ENTRIES) await seen(`[data-testid="entry-${ids[entry.key]}"]`);
    await settled();
    await app.shot('passwords-1024x700');
    const ordinary = await measure(`[data-testid="entry-${ids.short}"]`, rowGuards);
    assertUncrowded(ordinary, 'ordinary row');
    for (const entry of ENTRIES.slice(1)) {
      const row = `[data-testid="entry-${ids[entry.key]}"]`;
      assertUncrowded(await measure(row, rowGuards), `row, ${entry.key}`, ordinary.width);
      await assertWholeOnHover(`${row} .vk-entry-name .vk-entry-line`, entry.name, `row, ${entry.key}: the name`, `tooltip-${entry.key.replace(' ', '-')}-1024x700`);
      await assertWholeOnHover(`${row} .vk-entry-text > .vk-entry-line`, entry.username, `row, ${entry.key}: the username`);
    }
  }, alone);

  await step('an opened row shows the whole long name, its buttons still free', async () => {
    await closeDialog();
    await railTo('/dashboard');
    await railTo('/dashboard/passwoerter');
    const row = `[data-testid="entry-${ids['long name']}"]`;
    await until(`const row = document.querySelector('${row}'); if (!row) return false;
      if (row.getAttribute('aria-expanded') !== 'true') vkClick(row.querySelector('.vk-entry-initials'));
      return row.getAttribute('aria-expanded') === 'true' && row.querySelector('.vk-entry-details') !== null;`, true);
    await settled();
    await app.shot('passwords-opened-1024x700');
    const whole = await js(`const el = [...document.querySelectorAll('${row} .vk-entry-name, ${row} .vk-entry-name *')].filter((e) => e.textContent === ${JSON.stringify(LONG_NAME)}).pop();
      return el ? { cut: el.scrollWidth > el.clientWidth + 1, seen: el.getBoundingClientRect().height > 0 } : null;`);
    assert.deepEqual(whole, { cut: false, seen: true }, 'the opened row shows the whole name');
    assertUncrowded(await measure(row, rowGuards), 'opened row');
  }, alone);

  // The dialogs that name the long entry: how each is opened and the element holding that text.
  const dialogs = [
    {
      what: 'the duplicate-name message',
      picture: 'duplicate-name-1024x700',
      message: '[role="dialog"] .vk-form-error',
      open: async () => {
        await press('New Password');
        await fill('Name', LONG_NAME, { scope: 'dialog' });
        await press('Save', { scope: 'dialog' });
        await showsText('already exists');
      },
    },
    {
      what: 'the question before deleting',
      picture: 'delete-1024x700',
      message: '[role="dialog"] .vk-modal-body',
      open: async () => {
        await press('Delete', { scope: `[data-testid="entry-${ids['long name']}"]` });
        await showsText('Delete entry?');
      },
    },
    {
      what: 'the large view of the password',
      picture: 'large-view-1024x700',
      message: '[role="dialog"] .vk-modal-subtitle',
      open: async () => {
        await press('Large view', { scope: `[data-testid="entry-${ids['long name']}"]` });
        await showsText('Password in large type');
      },
    },
  ];
  for (const dialog of dialogs) {
    await step(`${dialog.what} naming the long entry stays inside its dialog`, async () => {
      await closeDialog();
      await railTo('/dashboard');
      await railTo('/dashboard/passwoerter');
      await seen(`[data-testid="entry-${ids['long name']}"]`);
      await dialog.open();
      await seen(dialog.message);
      await until(`return document.querySelector('[role="dialog"]')?.textContent.includes(${JSON.stringify(LONG_NAME)}) ?? false;`, true);
      await settled();
      await js(`document.querySelector(${JSON.stringify(dialog.message)}).scrollIntoView({ block: 'nearest' }); return null;`);
      await app.shot(dialog.picture);
      const found = await js(`return (${staysInDialog})(${JSON.stringify(dialog.message)});`);
      assert.deepEqual(found, { beyond: 0, overflows: false }, dialog.what);
      await closeDialog();
    }, alone);
  }

  // Names as a user's list holds them, long enough to be cut in a column too narrow; one has a 2FA
  // account paired with it by its address and user name, whose code then stands in its row.
  const ordinary = [
    { key: 'ordinary', name: 'Mobilfunk Kundenkonto', username: 'kunde@example.org' },
    { key: 'ordinary with 2FA', name: 'Stadtwerke Kundenkonto', username: 'kunde@example.org', url: 'https://stadtwerke.example.com' },
  ];
  await step('ordinary names are stored, one with its 2FA account', async () => {
    await closeDialog();
    await railTo('/dashboard/passwoerter');
    for (const entry of ordinary) {
      await press('New Password');
      await fill('Name', entry.name, { scope: 'dialog' });
      await fill('User/Email', entry.username, { scope: 'dialog' });
      await fill('Password', 'S3cret-pw!', { scope: 'dialog' });
      if (entry.url) await fill('URL', entry.url, { scope: 'dialog' });
      await press('Save', { scope: 'dialog' });
      await until("return document.querySelector('[role=\"dialog\"]') === null;", true, PATIENCE);
    }
    await must('add_totp_secret', {
      request: { name: 'kunde@example.org', issuer: 'Stadtwerke', domain: 'stadtwerke.example.com', secret: 'JBSWY3DPEHPK3PXP', digits: 6, period: 30, algorithm: 'SHA1' },
    });
    const listed = await must('get_entries');
    const entries = Array.isArray(listed) ? listed : listed?.entries;
    for (const entry of ordinary) {
      ids[entry.key] = entries.find((e) => e.name === entry.name)?.id;
      assert.ok(ids[entry.key], `${entry.key}: ${JSON.stringify(entries.map((e) => e.name))}`);
    }
  });

  // Runs in the page: whether the row's name is cut, how far apart the middles of the row's parts
  // and of its buttons lie (0 on one line), and the height of its line.
  function rowLine(rowSelector) {
    const row = document.querySelector(rowSelector);
    if (!row) return { missing: rowSelector };
    row.scrollIntoView({ block: 'center' });
    const middle = (el) => { const r = el.getBoundingClientRect(); return (r.top + r.bottom) / 2; };
    const spread = (els) => { const m = els.map(middle); return Math.round(Math.max(...m) - Math.min(...m)); };
    const main = row.querySelector('.vk-entry-main');
    const name = row.querySelector('.vk-entry-name .vk-entry-line');
    return {
      cut: name.scrollWidth > name.clientWidth + 1,
      parts: spread([...main.children]),
      buttons: spread([...row.querySelectorAll('.vk-entry-actions > *')]),
      height: Math.round(main.getBoundingClientRect().height),
    };
  }

  await step('at 1024 x 700 an ordinary name is not cut, and a row with its 2FA code stays one line', async () => {
    await closeDialog();
    await railTo('/dashboard');
    await railTo('/dashboard/passwoerter');
    await seen(`[data-testid="entry-${ids['ordinary with 2FA']}"] .vk-totp-button`);
    await settled();
    await app.shot('ordinary-names-1024x700');
    const line = (key) => js(`return (${rowLine})(${JSON.stringify(`[data-testid="entry-${ids[key]}"]`)});`);
    const plain = await line('short');
    for (const entry of ordinary) {
      const found = await line(entry.key);
      // Parts of one line share their middle; a part on a line of its own lies a line apart.
      assert.deepEqual(
        { cut: found.cut, oneLine: found.parts <= 1 && found.buttons <= 1, height: Math.abs(found.height - plain.height) <= 1 },
        { cut: false, oneLine: true, height: true },
        `${entry.key} (${entry.name}): ${JSON.stringify(found)}, an ordinary row ${plain.height} px high`,
      );
      assertUncrowded(await measure(`[data-testid="entry-${ids[entry.key]}"]`, `${rowGuards}, .vk-totp-button`), `row, ${entry.key}`);
    }
  }, alone);

  // Forms whose message stands below their fields: each is sent so that it answers with its
  // message, which must then be in sight as the window stands, inside the window and the visible
  // part of its dialog.
  const passwordsPage = '/dashboard/passwoerter';
  const forms = [
    {
      what: 'a new password with a name in use',
      picture: 'message-new-password-1024x700',
      route: passwordsPage,
      open: async () => {
        await press('New Password');
        await fill('Name', ENTRIES[0].name, { scope: 'dialog' });
      },
      text: say('en', 'passwords.error_duplicate_name', { name: ENTRIES[0].name }),
    },
    {
      what: 'a password renamed to a name in use',
      picture: 'message-edit-password-1024x700',
      route: passwordsPage,
      open: async () => {
        await press(say('en', 'passwords.title_edit'), { scope: `[data-testid="entry-${ids['long username']}"]` });
        await fill('Name', ENTRIES[0].name, { scope: 'dialog' });
      },
      text: say('en', 'passwords.error_duplicate_name', { name: ENTRIES[0].name }),
    },
    {
      what: 'a new note without a title',
      picture: 'message-new-note-1024x700',
      route: '/dashboard/notizen',
      open: () => press(say('en', 'notes.btn_new')),
      text: say('en', 'notes.error_title_required'),
    },
    {
      what: 'a new contact without a name',
      picture: 'message-new-contact-1024x700',
      route: '/dashboard/adressbuch',
      open: () => press(say('en', 'contacts.btn_new')),
      text: say('en', 'contacts.error_name_required'),
    },
  ];
  const message = '[role="dialog"] [role="alert"]';
  for (const form of forms) {
    await step(`at 1024 x 700, ${form.what}: its message is in sight after Save`, async () => {
      await closeDialog();
      await railTo('/dashboard');
      await railTo(form.route);
      await form.open();
      await press(say('en', 'common.save'), { scope: 'dialog' });
      await until(`return document.querySelector(${JSON.stringify(message)})?.textContent.trim() ?? null;`, form.text);
      await settled();
      await app.shot(form.picture);
      const found = await js(`return (${boxInSight})(${JSON.stringify(message)});`);
      assert.deepEqual({ whole: found.whole, covered: found.covered }, { whole: true, covered: false }, `${form.what}: ${JSON.stringify(found)}`);
    }, alone);
  }

  // What the window paints of a page before the interface's script has run comes from the served
  // markup: in the language the session speaks, a lock's new page included.
  await step('the locked start of a German session speaks German from its first text on', async () => {
    await closeDialog();
    assert.deepEqual(await js(`return await (${bootView})(false, ${PATIENCE});`), { text: say('en', 'router.loading'), boot: true }, 'in English');
    await js(`return await (${bootView})(true);`);
    await railTo('/dashboard/settings');
    await press(LANGUAGE_NAMES.de);
    await until('return document.documentElement.lang;', 'de');
    await press(say('de', 'sidebar.lock_vault'), { scope: '.vk-rail' });
    await atPath('/unlock', PATIENCE);
    await seen('main[data-page="unlock"]');
    const first = await js(`return await (${bootView})(false, ${PATIENCE});`);
    await js(`return await (${bootView})(true);`);
    assert.deepEqual(first, { text: say('de', 'router.loading'), boot: true }, 'in German');
  });
}
