#!/usr/bin/env node
// End-to-end run of the web interface in headless Chromium against the real back end, served by
// the test harness (vk-e2e-harness). Usage: node run-chromium.mjs <harness executable>
// Exit 77 when Chromium or playwright-core is not installed (the test is then skipped).
import { createServer } from 'node:http';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';

import { makeScratch, post, startHarness, stopHarness } from './lib/harness-process.mjs';
import { chromiumOrExit, openPage, until } from './lib/chromium-run.mjs';
import { noisePng } from './lib/png.mjs';
import { routePreview } from './lib/preview-route.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { say } from './lib/ui-texts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const harnessPath = process.argv[2];
const { chromium, chromiumPath } = chromiumOrExit('run-chromium.mjs <vk-e2e-harness>', [harnessPath]);

const uiDir = join(here, '../../ui');
const uiRequire = createRequire(join(uiDir, 'package.json'));

const scratch = makeScratch();

const MEDIA_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// Builds the library probe page and serves it with the policy the program sends with its pages.
async function serveProbe(policy) {
  const { build } = await import(pathToFileURL(uiRequire.resolve('vite')).href);
  const react = (await import(pathToFileURL(uiRequire.resolve('@vitejs/plugin-react')).href)).default;
  const outDir = join(scratch, 'probe');
  await build({
    configFile: false,
    logLevel: 'silent',
    root: join(uiDir, 'tests/csp-probe'),
    base: '/',
    plugins: [react()],
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(outDir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(outDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': MEDIA_TYPES[extname(file)] ?? 'application/octet-stream', 'X-Content-Type-Options': 'nosniff' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push([name, false]);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

// Test builds lower the PIN key derivation's cost.
process.env.VORNAKITE_TEST_PIN_KDF ??= '64,2';
const { child, base } = await startHarness(harnessPath, scratch);
let context;
try {
  // The file viewer's preview addresses reach the program's preview handler through the harness.
  const opened = await openPage(chromium, chromiumPath, { scratch }, { prepare: (browserContext) => routePreview(browserContext, base) });
  ({ context } = opened);
  const { page, policyViolations, pageErrors } = opened;

  await check('every route answers with the start page under the content security policy', async () => {
    for (const path of ['/', '/dashboard/backup', '/dashboard/backup/', '/dashboard/tresore/preview?file=a']) {
      const response = await fetch(base + path);
      assert.equal(response.status, 200, path);
      assert.match(response.headers.get('content-type') ?? '', /text\/html/, path);
      const policy = response.headers.get('content-security-policy') ?? '';
      assert.match(policy, /style-src-attr 'none'/, path);
      assert.match(policy, /script-src 'self'/, path);
      assert.match(await response.text(), /<div id="root">/, path);
    }
  });

  await check('the start page loads and renders through the frame', async () => {
    await page.goto(base + '/');
    await page.getByText('Choose your language').waitFor({ timeout: PATIENCE });
    await page.getByRole('button', { name: 'English' }).click();
    // A first start (no PIN yet): the back end's route decision leads to the set-up page.
    await page.locator('main[data-page="setup"]').waitFor({ timeout: PATIENCE });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(new URL(page.url()).pathname, '/setup');
  });

  // What the window paints before the interface's script has run is the served markup alone: with
  // that script held back, the loading line in the stored language, or none while no language is
  // known (a program start clears the web view's storage; the interface then asks the back end).
  await check('before the interface runs, the page shows the loading line of the stored language only', async () => {
    const held = [];
    await page.route('**/assets/index.js', (route) => {
      held.push(route);
    });
    try {
      const cases = [
        ['de', say('de', 'router.loading')],
        ['en', say('en', 'router.loading')],
        [null, ''],
        ['fr', ''],
      ];
      for (const [stored, shown] of cases) {
        await page.evaluate((value) => (value === null ? localStorage.removeItem('vornakite.locale') : localStorage.setItem('vornakite.locale', value)), stored);
        const asked = held.length;
        await page.goto(base + '/unlock', { waitUntil: 'commit' });
        // The page's own script asked for and held: what shows is the markup's.
        await until(() => held.length > asked, 'the request for the interface\'s script');
        await page.waitForFunction(() => document.readyState === 'interactive' && document.querySelector('.vk-boot') !== null);
        assert.equal(await page.evaluate(() => document.body.innerText.trim()), shown, `stored: ${stored}`);
      }
    } finally {
      await page.unroute('**/assets/index.js');
      for (const route of held) await route.abort().catch(() => {});
      await page.evaluate(() => localStorage.setItem('vornakite.locale', 'en'));
    }
    await page.goto(base + '/');
    await page.locator('main[data-page="setup"]').waitFor({ timeout: PATIENCE });
  });

  // A vault shows what the user typed: the typefaces' contextual alternates would draw a revealed
  // password's "!=" as "≠" and "<=" as "≤" (the monospaced face's code ligatures) and a name's
  // "2x4" as "2×4". Each text is drawn in the page's own style and again with those alternates
  // switched off; the two pictures must be the same.
  await check('texts are drawn as typed, without contextual alternates', async () => {
    const texts = [
      ['vk-mono', 'a!=b->c<=d==e'],
      ['vk-entry-name', 'Konto 2x4 9x9 ->'],
    ];
    for (const [className, text] of texts) {
      const ids = await page.evaluate(([cls, value]) => {
        document.getElementById('vk-probe')?.remove();
        const box = document.createElement('div');
        box.id = 'vk-probe';
        Object.assign(box.style, { position: 'fixed', left: '0', top: '0', zIndex: '2147483647', background: '#000', color: '#fff', padding: '4px' });
        const line = (id, plain) => {
          const el = document.createElement('div');
          el.id = id;
          el.className = cls;
          el.textContent = value;
          if (plain) Object.assign(el.style, { fontVariantLigatures: 'no-contextual', fontFeatureSettings: '"calt" 0' });
          box.append(el);
        };
        line('vk-probe-page', false);
        line('vk-probe-plain', true);
        document.body.append(box);
        return document.fonts.ready.then(() => ['vk-probe-page', 'vk-probe-plain']);
      }, [className, text]);
      const [drawn, plain] = await Promise.all(ids.map((id) => page.locator(`#${id}`).screenshot()));
      assert.ok(drawn.equals(plain), `${className}: "${text}" is drawn otherwise than typed`);
    }
    await page.evaluate(() => document.getElementById('vk-probe')?.remove());
  });

  await check('the set-up page offers the back end\'s trust root and its PIN pad', async () => {
    const options = await post(base, '/__vk/invoke/get_trust_root_options', {});
    assert.equal(options.ok, true);
    const [chip] = options.value.options;
    const card = page.locator('main[data-page="setup"]');
    await card.getByText('This computer (Secure Enclave/TPM)').waitFor({ timeout: PATIENCE });
    const reason = chip.available
      ? 'This computer protects VornaKite with its built-in security chip.'
      : 'Not available on this device.';
    await card.getByText(reason).waitFor({ timeout: PATIENCE });
    const next = card.getByRole('button', { name: 'Next' });
    assert.equal(await next.isDisabled(), !chip.available);
    if (chip.available) {
      await next.click();
      await card.getByText('Create PIN').waitFor({ timeout: PATIENCE });
      for (const digit of '135790') await card.getByRole('button', { name: digit, exact: true }).click();
      assert.equal(await card.locator('.vk-pindots').getAttribute('data-count'), '6');
      await card.getByRole('button', { name: 'Back' }).click();
    }
  });

  await check('invoke("get_vault_status") returns the back end\'s own answer', async () => {
    const fromPage = await page.evaluate(() =>
      window.__VORNAKITE__.invoke('get_vault_status').then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    );
    const direct = await post(base, '/__vk/invoke/get_vault_status', {});
    assert.deepEqual(fromPage, direct);
    if (!fromPage.ok) {
      assert.equal(typeof fromPage.error?.code, 'string');
      assert.equal(typeof fromPage.error?.message, 'string');
    }
  });

  await check('the exchange commands decode their arguments and answer the session guard', async () => {
    const calls = {
      exchange_export_create: { passphrase: 'twelve chars', currentPassword: 'x' },
      exchange_import_preview: { envelopeBase64: 'AAAA', passphrase: 'p' },
      exchange_import_apply: { envelopeBase64: 'AAAA', passphrase: 'p', expectedPackageId: 'a'.repeat(64) },
      exchange_export_save_file: { envelopeBase64: 'AAAA', passphrase: 'p', path: '/tmp/out.json' },
      exchange_import_read_file: { path: '/tmp/in.vkexchange' },
    };
    for (const [name, args] of Object.entries(calls)) {
      const missing = await post(base, '/__vk/invoke/' + name, {});
      assert.equal(missing.ok, false, name);
      assert.equal(typeof missing.error, 'string', name);
      assert.ok(missing.error.includes('command ' + name + ' missing required key'), missing.error);
      const guarded = await post(base, '/__vk/invoke/' + name, args);
      assert.equal(guarded.ok, false, name);
      assert.equal(guarded.error?.code, 'VALIDATION_ERROR', name);
      assert.equal(guarded.error?.message, 'Validation error: Not authenticated. Please log in first.', name);
    }
  });

  await check('an "app-locked" event from the back end sends the page to /unlock', async () => {
    assert.equal(new URL(page.url()).pathname, '/setup');
    await page.evaluate(() => {
      window.__paths = [];
      for (const name of ['pushState', 'replaceState']) {
        const original = history[name].bind(history);
        history[name] = (state, title, url) => {
          window.__paths.push(String(url));
          return original(state, title, url);
        };
      }
    });
    await post(base, '/__vk/test/emit', { event: 'app-locked', payload: 'auto_lock' });
    // The lock sends the page to /unlock; without a PIN its guard leads on to set-up again.
    await page.waitForFunction(() => window.__paths.includes('/unlock'), null, { timeout: PATIENCE });
    await page.waitForURL((url) => url.pathname === '/setup', { timeout: PATIENCE });
  });

  // The first start and later starts against the chip; under tests/display/rig.sh the software
  // TPM stands in for it. Without a chip the set-up page offers nothing to choose (checked above).
  const chip = (await post(base, '/__vk/invoke/get_trust_root_options', {})).value.options[0];
  const main = page.locator('main');
  const pressPad = async (digits) => {
    for (const digit of digits) await main.getByRole('button', { name: digit, exact: true }).click();
  };
  const lock = async () => {
    const locked = await post(base, '/__vk/invoke/lock_app', {});
    assert.equal(locked.ok, true, JSON.stringify(locked));
    await post(base, '/__vk/test/emit', { event: 'app-locked', payload: 'auto_lock' });
    await page.waitForURL((url) => url.pathname === '/unlock', { timeout: PATIENCE });
    await page.locator('main[data-page="unlock"]').waitFor({ timeout: PATIENCE });
  };
  if (chip.available) {
    await check('first start: trust root, PIN 135790 twice, paced saving, then the start page', async () => {
      await page.locator('main[data-page="setup"]').getByRole('button', { name: 'Next' }).click();
      await main.getByText('Create PIN').waitFor({ timeout: PATIENCE });
      await pressPad('135790');
      await main.getByRole('button', { name: 'Next' }).click();
      await main.getByText('Confirm PIN').waitFor({ timeout: PATIENCE });
      await pressPad('135790');
      await main.getByRole('button', { name: 'Set PIN' }).click();
      await page.getByTestId('progress-pct').waitFor({ timeout: PATIENCE });
      await page.waitForURL((url) => url.pathname === '/', { timeout: PATIENCE });
      await page.locator('main[data-page="landing"]').waitFor({ timeout: PATIENCE });
    });

    await check('later start: "/unlock" and "/unlocking" lead to the start page', async () => {
      await lock();
      await pressPad('135790');
      await main.getByRole('button', { name: 'Unlock' }).click();
      await page.waitForURL((url) => url.pathname === '/unlocking', { timeout: PATIENCE });
      await page.waitForURL((url) => url.pathname === '/', { timeout: PATIENCE });
      await page.locator('main[data-page="landing"]').waitFor({ timeout: PATIENCE });
    });

    await check('creation without a connection to the maker\'s server shows the online text', async () => {
      const picture = join(scratch, 'fresh.png');
      writeFileSync(picture, noisePng(2100, 2100));
      await post(base, '/__vk/test/dialog', picture);
      await main.getByRole('tab', { name: 'Create' }).click();
      await main.getByRole('button', { name: 'Browse' }).click();
      await main.getByText('fresh.png').waitFor({ timeout: PATIENCE });
      await main.getByPlaceholder('Minimum 8 characters').fill('correct horse battery');
      await main.getByPlaceholder('Repeat password').fill('correct horse battery');
      await main.getByRole('button', { name: 'Create Login File' }).click();
      await page.getByTestId('creation-panel').waitFor({ timeout: PATIENCE });
      await main
        .getByRole('alert')
        .filter({ hasText: 'Creating a login file needs a short connection. Please go online and try again.' })
        .waitFor({ timeout: PATIENCE });
    });

    await check('five wrong PINs show the lockout badge and a countdown', async () => {
      await lock();
      for (let attempt = 1; attempt <= 5; attempt++) {
        await pressPad('111111');
        await main.getByRole('button', { name: 'Unlock' }).click();
        await page.waitForURL((url) => url.pathname === '/unlocking', { timeout: PATIENCE });
        await page.getByTestId('unlocking-title').filter({ hasText: 'Error' }).waitFor({ timeout: PATIENCE });
        await page.waitForURL((url) => url.pathname === '/unlock', { timeout: PATIENCE });
        await page.locator('main[data-page="unlock"]').waitFor({ timeout: PATIENCE });
      }
      await main.getByText('Locked', { exact: true }).waitFor({ timeout: PATIENCE });
      const countdown = await page.getByTestId('lockout-countdown').textContent();
      assert.match(countdown ?? '', /^\d\d:\d\d$/);
      assert.equal(await main.getByRole('button', { name: 'Unlock' }).isDisabled(), true);
    });

    await check('"/unlock/recovery-phrase" offers the twelve words in place of the key', async () => {
      await page.goto(base + '/unlock/recovery-phrase');
      await page.locator('main[data-page="recovery-phrase"]').waitFor({ timeout: PATIENCE });
      await page.getByText('Sign in with your twelve words').waitFor({ timeout: PATIENCE });
      assert.equal(await page.getByRole('button', { name: 'Unlock' }).isDisabled(), true);
    });
  }

  await check('the interface libraries work under the program\'s content security policy', async () => {
    const policy = (await fetch(base + '/')).headers.get('content-security-policy');
    assert.ok(policy);
    const { server, url } = await serveProbe(policy);
    try {
      const probe = await context.newPage();
      const violations = [];
      probe.on('console', (message) => {
        if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
      });
      await probe.goto(url);
      await probe.waitForFunction(() => window.__probe !== undefined, null, { timeout: PATIENCE });
      const result = await probe.evaluate(() => window.__probe);
      assert.deepEqual(result, {
        svgLoaded: true,
        decoded: 'VK-PROBE-2',
        table: true,
        rawShownAsText: true,
        dialog: true,
        notice: true,
        iconStroke: 'url("#vk-em")',
        cardRadius: '20px',
        fontLoaded: true,
      });
      // An opened dialog among them: its scroll lock is a class of the style sheet, nothing the
      // policy has to refuse.
      if (process.env.VK_E2E_VERBOSE) console.log(violations);
      assert.deepEqual(violations, []);
      await probe.close();
    } finally {
      server.close();
    }
  });

  await check('the interface runs without policy violations or script errors', async () => {
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  });
} finally {
  await context?.close().catch(() => {});
  await stopHarness(child);
  rmSync(scratch, { recursive: true, force: true });
}

const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed || results.length === 0 ? 1 : 0);
