#!/usr/bin/env node
// The two-factor page's QR reading, the hidden vaults and their files in headless Chromium against
// the real back end: the harness (vk-e2e-harness) with the network helper and the stand-in maker
// server, under tests/display/rig.sh, whose software TPM stands in for the chip. A first start and
// a creation open the vault; the pages are then used as a user would, and what they stored is read
// back through the harness's command route.
//
//   node vaults-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
// Journeys run in order and each starts where the last one ended; after a failed one the rest are
// reported as not run.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { chromiumOrSkip, journeyRunner, runOnPage, startInstance } from './lib/chromium-run.mjs';
import { post } from './lib/harness-process.mjs';
import { noisePng } from './lib/png.mjs';
import { firstStart, onboardToDashboard } from './lib/onboarding.mjs';
import { noisyQrPng, qrPng } from './lib/qr-pictures.mjs';
import { routePreview } from './lib/preview-route.mjs';
import { pdfWithPages, zipArchive } from './lib/sample-files.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip(
  'vaults-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [harnessPath, helperPath]);

const PIN = '135790';
const MASTER = 'correct horse battery';
// The software key's own PIN, asked when the sealed sign-in reads the key.
const KEY_PIN = '2468';

// A journey marked `alone` needs only the open vault: its failure does not stop the next ones.
const runner = journeyRunner();
const { journey } = runner;

// The containers' own key derivation at a test cost (the harness reads it), unless the caller
// chose one: the wizard, the reopening and the file journeys each open a container.
process.env.VORNAKITE_TEST_CONTAINER_ARGON2 ??= '1024,2,2';

const instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
const { scratch, base } = instance;
await runOnPage(instance, { chromium, chromiumPath, runner }, async ({ context, page, policyViolations, pageErrors, invoked }) => {
  await routePreview(context, base);
  await runJourneys(base, page, policyViolations, pageErrors, invoked);
});

async function runJourneys(base, page, policyViolations, pageErrors, invoked) {
  const { main, dialog, steps } = firstStart({ page, base, scratch, PIN, MASTER });

  await onboardToDashboard(journey, steps);

  // Two-factor accounts read from QR pictures chosen in the add dialog.
  const totpUri = (label, secret, issuer) =>
    `otpauth://totp/${encodeURIComponent(issuer)}:${encodeURIComponent(label)}?secret=${secret}&issuer=${encodeURIComponent(issuer)}`;
  const pictures = join(scratch, 'pictures');
  mkdirSync(pictures, { recursive: true });
  const tfaPage = async () => {
    await page.goto(base + '/dashboard/2fa');
    await page.getByRole('heading', { name: '2FA Authenticator' }).waitFor({ timeout: PATIENCE });
  };
  // Opens the add dialog, chooses the picture and waits until the key read from it fills the form.
  const loadPicture = async (name, bytes, uri) => {
    const file = join(pictures, name);
    writeFileSync(file, bytes);
    await main.getByRole('button', { name: 'Add Account' }).click();
    await dialog.getByText('Add account').waitFor({ timeout: PATIENCE });
    await dialog.getByTestId('tfa-qr-file').setInputFiles(file);
    await page.waitForFunction(
      (expected) => [...document.querySelectorAll('[role="dialog"] input')].some((i) => i.value === expected),
      uri,
      { timeout: PATIENCE },
    );
  };
  const nameFilled = async (expected) => {
    const name = dialog.getByPlaceholder('e.g. Google');
    await page
      .waitForFunction(([el, want]) => el.value === want, [await name.elementHandle(), expected], { timeout: PATIENCE })
      .catch(() => {});
    assert.equal(await name.inputValue(), expected);
  };
  const totpAccounts = async () => {
    const listed = await post(base, '/__vk/invoke/list_totp_entries', {});
    assert.equal(listed.ok, true, JSON.stringify(listed));
    return Array.isArray(listed.value) ? listed.value : listed.value?.entries ?? [];
  };

  const expectShownCode = async (id, shownCode) => {
    let last = '';
    for (let attempt = 0; attempt < 20; attempt++) {
      const before = await post(base, '/__vk/invoke/get_totp_code', { id });
      assert.equal(before.ok, true, JSON.stringify(before));
      last = (await shownCode.textContent()).replace(/\s+/g, '');
      const after = await post(base, '/__vk/invoke/get_totp_code', { id });
      const codes = [before.value.code, after.value.code].map((c) => String(c).replace(/\s+/g, ''));
      assert.match(codes[0], /^\d{6}$/);
      if (codes.includes(last)) return;
      await page.waitForFunction(
        ([testId, old]) => document.querySelector(`[data-testid="${testId}"]`)?.textContent.replace(/\s+/g, '') !== old,
        [`totp-code-${id}`, last],
        { timeout: 2_000 },
      ).catch(() => {});
    }
    assert.fail(`the page shows ${last}, the back end another code`);
  };

  await journey('an otpauth QR picture adds an account whose shown code is the back end\'s code', async () => {
    const uri = totpUri('alice@example.org', 'JBSWY3DPEHPK3PXP', 'Example');
    await tfaPage();
    await loadPicture('plain.png', qrPng(uri), uri);
    // The label of the code fills the name once the back end has read the key.
    await nameFilled('alice@example.org');
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    const account = (await totpAccounts()).find((a) => a.name === 'alice@example.org');
    assert.ok(account, JSON.stringify(await totpAccounts()));
    const shownCode = main.getByTestId(`totp-code-${account.id}`);
    await shownCode.waitFor({ timeout: PATIENCE });
    // A period may turn between the two reads: the code shown then is one of the back end's codes
    // read around it, and the page follows the back end within a few seconds.
    await expectShownCode(account.id, shownCode);
  }, { alone: true });

  for (const [what, name, bytes] of [
    ['a light code on a dark ground', 'inverted.png', (uri) => qrPng(uri, { inverted: true })],
    ['a small code in a 1,200-pixel noisy picture', 'noisy.png', (uri) => noisyQrPng(uri, { side: 1200, scale: 3 })],
  ]) {
    await journey(`the add dialog reads ${what}`, async () => {
      const uri = totpUri(`bob-${name}`, 'GEZDGNBVGY3TQOJQ', 'Example');
      await tfaPage();
      await loadPicture(name, bytes(uri), uri);
      await nameFilled(`bob-${name}`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    }, { alone: true });
  }

  await journey('a picture without a code adds nothing and says so', async () => {
    const file = join(pictures, 'noise.png');
    writeFileSync(file, noisePng(400, 400));
    await tfaPage();
    const before = (await totpAccounts()).length;
    await main.getByRole('button', { name: 'Add Account' }).click();
    await dialog.getByTestId('tfa-qr-file').setInputFiles(file);
    await page.getByText('No 2FA key in this image. Save the website QR code and choose that file.').first().waitFor({ timeout: PATIENCE });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await totpAccounts()).length, before);
  }, { alone: true });

  // A container made through the wizard, closed, opened again and its files handled.
  const VAULT_PASSWORD = 'Tr4vel-papers-2026';
  const vaultDir = join(scratch, 'vaults');
  const hostFiles = join(scratch, 'host');
  const exported = join(scratch, 'exported');
  for (const d of [vaultDir, hostFiles, exported]) mkdirSync(d, { recursive: true });
  const letter = Buffer.concat([Buffer.from('Dear committee,\n'), Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 31) & 0xff))]);
  writeFileSync(join(hostFiles, 'letter.bin'), letter);
  writeFileSync(join(hostFiles, 'notes.txt'), 'first line\nsecond line\n');
  const browser = page.getByTestId('vault-browser');
  const row = (name) => main.locator('tr[data-testid^="vault-entry-"]').filter({ has: page.getByText(name, { exact: true }) });
  const rowButton = async (name, label) => row(name).getByRole('button', { name: label, exact: true }).click();
  const modal = (title) => dialog.filter({ hasText: title });
  const listed = async (dir) => {
    const answer = await post(base, '/__vk/invoke/list_hidden_vault_files', { vaultPath: dir });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const value = answer.value;
    const entries = Array.isArray(value) ? value : value?.entries ?? value?.files ?? [];
    return entries.map((e) => e.path.split('/').pop()).sort();
  };
  let containerPath = '';

  await journey('the wizard creates a container and opens it', async () => {
    await page.goto(base + '/dashboard/tresore');
    await page.getByRole('heading', { name: 'Create new vault' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: /Container Vault/ }).click();
    await post(base, '/__vk/test/dialog', vaultDir);
    await main.getByRole('button', { name: 'Choose folder' }).click();
    await main.getByText(`→ ${vaultDir}/`, { exact: false }).waitFor({ timeout: PATIENCE });
    await main.getByPlaceholder('vault').fill('travel');
    await main.getByRole('button', { name: '.zip', exact: true }).click();
    await main.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('heading', { name: 'Choose size' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('radio').last().check();
    await main.getByLabel('Usable size (MiB)').fill('16');
    await main.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('heading', { name: 'Your password' }).waitFor({ timeout: PATIENCE });
    await main.getByLabel('Enter password', { exact: true }).fill(VAULT_PASSWORD);
    await main.getByLabel('Confirm password', { exact: true }).fill(VAULT_PASSWORD);
    const createButton = main.getByRole('button', { name: 'Create vault' });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('main button')].find((x) => x.textContent.trim() === 'Create vault');
      return b && !b.disabled;
    }, null, { timeout: PATIENCE });
    await createButton.click();
    await browser.waitFor({ timeout: PATIENCE });
    // The file browser's one-time introduction of the media features is acknowledged.
    const intro = dialog.filter({ hasText: 'Got it' });
    await intro.getByRole('button', { name: 'Got it' }).click({ timeout: PATIENCE });
    await intro.waitFor({ state: 'hidden', timeout: PATIENCE });
    containerPath = await page.getByTestId('vault-path').textContent();
    assert.equal(containerPath, join(vaultDir, 'travel.zip'));
    assert.ok(existsSync(containerPath), containerPath);
    assert.deepEqual(await listed('/'), []);
  });

  await journey('a file imported, the vault closed and opened again by its password', async () => {
    await post(base, '/__vk/test/dialog', [join(hostFiles, 'letter.bin'), join(hostFiles, 'notes.txt')]);
    await main.getByRole('button', { name: 'Import', exact: true }).click();
    await row('letter.bin').waitFor({ timeout: PATIENCE });
    await row('notes.txt').waitFor({ timeout: PATIENCE });
    assert.deepEqual(await listed('/'), ['letter.bin', 'notes.txt']);

    await main.getByRole('button', { name: 'Close vault' }).click();
    await modal('Close vault').getByRole('button', { name: 'Close vault' }).click();
    await page.getByRole('heading', { name: 'Create new vault' }).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: /Open Vault/ }).click();
    await page.getByRole('heading', { name: 'Unlock existing vault' }).waitFor({ timeout: PATIENCE });
    await post(base, '/__vk/test/dialog', containerPath);
    await main.getByRole('button', { name: 'Choose file' }).click();
    await main.getByTestId('open-path').filter({ hasText: containerPath }).waitFor({ timeout: PATIENCE });

    // A wrong password opens nothing and offers the backup file.
    await main.getByLabel('Enter password', { exact: true }).fill('not-the-password');
    await main.getByRole('button', { name: 'Open vault' }).click();
    await main.getByTestId('backup-section').waitFor({ timeout: PATIENCE });
    assert.equal(await browser.count(), 0);

    await main.getByLabel('Enter password', { exact: true }).fill(VAULT_PASSWORD);
    await main.getByRole('button', { name: 'Open vault' }).click();
    await browser.waitFor({ timeout: PATIENCE });
    await row('letter.bin').waitFor({ timeout: PATIENCE });
    assert.deepEqual(await listed('/'), ['letter.bin', 'notes.txt']);
  });

  await journey('rename, copy and move into a folder, delete', async () => {
    await main.getByRole('button', { name: 'New folder' }).click();
    await dialog.getByPlaceholder('Folder name').fill('Docs');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await row('Docs').waitFor({ timeout: PATIENCE });

    await rowButton('notes.txt', 'Rename');
    await dialog.getByRole('textbox').fill('diary.txt');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await row('diary.txt').waitFor({ timeout: PATIENCE });
    await row('notes.txt').waitFor({ state: 'detached', timeout: PATIENCE });

    for (const [label, confirm] of [['Copy', 'Copy here'], ['Move', 'Move here']]) {
      const name = label === 'Copy' ? 'letter.bin' : 'diary.txt';
      await rowButton(name, label);
      const chooser = page.getByTestId('move-copy-dialog');
      await chooser.getByRole('button', { name: 'Docs' }).click();
      // The chooser stands in Docs once its path shows it.
      await chooser.locator('.vk-breadcrumbs').getByRole('button', { name: 'Docs' }).waitFor({ timeout: PATIENCE });
      await dialog.getByRole('button', { name: confirm }).click();
      await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    }
    await row('diary.txt').waitFor({ state: 'detached', timeout: PATIENCE });
    assert.deepEqual(await listed('/'), ['Docs', 'letter.bin']);
    assert.deepEqual(await listed(await row('Docs').getAttribute('data-testid').then((id) => id.replace('vault-entry-', ''))), [
      'diary.txt',
      'letter.bin',
    ]);

    await rowButton('letter.bin', 'Delete');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await row('letter.bin').waitFor({ state: 'detached', timeout: PATIENCE });
    assert.deepEqual(await listed('/'), ['Docs']);
  });

  await journey('an export writes the same bytes to the chosen folder', async () => {
    await row('Docs').getByRole('button', { name: 'Open', exact: true }).click();
    await row('letter.bin').waitFor({ timeout: PATIENCE });
    await post(base, '/__vk/test/dialog', exported);
    await rowButton('letter.bin', 'Export');
    await page.getByText('File exported').first().waitFor({ timeout: PATIENCE });
    assert.ok(readFileSync(join(exported, 'letter.bin')).equals(letter), 'the exported bytes differ');
  });

  // The file viewer on files of the open vault (in "Docs").
  const viewerFiles = {
    'draft.txt': Buffer.from('draft one\n'),
    'readme.md': Buffer.from('# Read me\n\n<script>window.__markdownRan = 1</script>\n\n[click me](javascript:window.__markdownLink=1)\n'),
    'three-pages.pdf': pdfWithPages(3),
    // Wider than any window: the viewer must keep it inside the page.
    'wide.png': noisePng(2600, 360),
    'bundle.zip': zipArchive([
      { name: 'alpha.txt', data: 'alpha' },
      { name: 'inner/', data: '' },
      { name: 'inner/beta.txt', data: 'beta beta' },
    ]),
  };
  const viewerHost = join(scratch, 'viewer');
  mkdirSync(viewerHost, { recursive: true });
  for (const [name, bytes] of Object.entries(viewerFiles)) writeFileSync(join(viewerHost, name), bytes);
  const viewer = page.locator('main.vk-file-viewer');
  const preview = async (name) => {
    // A journey that failed in the viewer left it open.
    if (await viewer.count()) await backToBrowser();
    await rowButton(name, 'Preview');
    await page.waitForURL((url) => url.pathname === '/dashboard/tresore/preview', { timeout: PATIENCE });
    await viewer.getByRole('heading', { name }).waitFor({ timeout: PATIENCE });
  };
  const backToBrowser = async () => {
    await viewer.getByRole('button', { name: 'Go back' }).click();
    await browser.waitFor({ timeout: PATIENCE });
  };
  const vaultBytes = async (vaultPath, name) => {
    const out = join(scratch, `read-${name}`);
    rmSync(out, { force: true });
    const answer = await post(base, '/__vk/invoke/extract_from_hidden_vault', { vaultPath, outputPath: out });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return readFileSync(out);
  };

  await journey('the viewer\'s files are imported', async () => {
    await post(base, '/__vk/test/dialog', Object.keys(viewerFiles).map((n) => join(viewerHost, n)));
    await main.getByRole('button', { name: 'Import', exact: true }).click();
    for (const name of Object.keys(viewerFiles)) await row(name).waitFor({ timeout: PATIENCE });
  });

  await journey('a text file edited in the viewer is saved into the vault', async () => {
    await preview('draft.txt');
    const editor = viewer.getByTestId('text-editor');
    await editor.waitFor({ timeout: PATIENCE });
    assert.equal(await editor.inputValue(), 'draft one\n');
    await editor.fill('draft two\nwith a second line\n');
    await viewer.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('File saved to vault').first().waitFor({ timeout: PATIENCE });
    const path = new URL(page.url()).searchParams.get('path');
    assert.equal((await vaultBytes(path, 'draft.txt')).toString(), 'draft two\nwith a second line\n');
    await backToBrowser();
  }, { alone: true });

  await journey('Markdown shows a script element and a javascript: link as text', async () => {
    await preview('readme.md');
    const shownMarkdown = viewer.locator('.vk-markdown');
    await shownMarkdown.getByRole('heading', { name: 'Read me' }).waitFor({ timeout: PATIENCE });
    await shownMarkdown.getByText('<script>window.__markdownRan = 1</script>').waitFor({ timeout: PATIENCE });
    assert.equal(await shownMarkdown.locator('script').count(), 0);
    assert.equal(await shownMarkdown.locator('a[href^="javascript" i]').count(), 0);
    const link = shownMarkdown.getByText('click me', { exact: true });
    await link.click();
    assert.deepEqual(await page.evaluate(() => [window.__markdownRan, window.__markdownLink]), [undefined, undefined]);
    assert.equal(new URL(page.url()).pathname, '/dashboard/tresore/preview');
    await backToBrowser();
  }, { alone: true });

  const pictureLoaded = async (locator) => {
    await locator.waitFor({ timeout: PATIENCE });
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await locator.elementHandle(), { timeout: PATIENCE });
    return locator.getAttribute('src');
  };

  await journey('a PDF shows its second page', async () => {
    await preview('three-pages.pdf');
    const counter = viewer.getByTestId('pdf-page');
    await counter.filter({ hasText: 'Page 1 of 3' }).waitFor({ timeout: PATIENCE });
    const first = await pictureLoaded(viewer.getByTestId('pdf-image'));
    assert.match(first, /^http:\/\/vornakite-preview\.localhost\/media\//);
    await viewer.getByRole('button', { name: 'Next page' }).click();
    await counter.filter({ hasText: 'Page 2 of 3' }).waitFor({ timeout: PATIENCE });
    await page.waitForFunction((old) => {
      const img = document.querySelector('[data-testid="pdf-image"]');
      return img && img.getAttribute('src') !== old;
    }, first, { timeout: PATIENCE });
    const second = await pictureLoaded(viewer.getByTestId('pdf-image'));
    assert.notEqual(second, first);
    // The preview route keeps a Range request's answer: part of the page's picture, and its place.
    const whole = await fetch(base + '/__vk/preview' + new URL(second).pathname);
    assert.equal(whole.status, 200);
    const bytes = Buffer.from(await whole.arrayBuffer());
    const size = bytes.length;
    const part = await fetch(base + '/__vk/preview' + new URL(second).pathname, { headers: { Range: 'bytes=1-4' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), `bytes 1-4/${size}`);
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(bytes.subarray(1, 5)), 'the part differs from bytes 1-4');
    await backToBrowser();
  }, { alone: true });

  await journey('a ZIP archive shows its listing', async () => {
    await preview('bundle.zip');
    const table = viewer.locator('table');
    await table.waitFor({ timeout: PATIENCE });
    for (const name of ['alpha.txt', 'inner/beta.txt']) {
      await table.getByText(name, { exact: false }).first().waitFor({ timeout: PATIENCE });
    }
    await backToBrowser();
  }, { alone: true });

  // The browser and the viewer at 1600 x 1000 and at the smallest window, in both languages, kept
  // as pictures beside the build when asked for; nothing may reach past the window's right edge.
  await journey('the browser, a wide picture and a PDF page stay inside the window at both sizes', async () => {
    const shots = process.env.VK_E2E_ARTIFACTS ? join(process.env.VK_E2E_ARTIFACTS, 'screens') : null;
    if (shots) mkdirSync(shots, { recursive: true });
    const inside = async (what) => {
      const wide = await page.evaluate(() =>
        [...document.querySelectorAll('main, main *')]
          .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && !el.closest('.vk-image-stage'))
          .slice(0, 3)
          .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`),
      );
      assert.deepEqual(wide, [], `${what}: past the right edge`);
      if (shots) await page.screenshot({ path: join(shots, `${what}.png`) });
    };
    for (const [locale, language] of [['en', 'English'], ['de', 'German']]) {
      await post(base, '/__vk/invoke/set_locale_pref', { locale });
      await page.evaluate((l) => window.localStorage.setItem('vornakite.locale', l), locale);
      for (const [width, height] of [[1600, 1000], [1024, 700]]) {
        await page.setViewportSize({ width, height });
        const size = `${locale}-${width}x${height}`;
        if (await viewer.count()) await viewer.locator('.vk-page-head .vk-icon-button').first().click();
        await page.reload();
        await browser.waitFor({ timeout: PATIENCE });
        await inside(`${size}-vault-browser`);
        for (const [name, shown] of [['wide.png', 'viewer-image'], ['three-pages.pdf', 'pdf-image']]) {
          await page.locator(`tr:has-text("${name}")`).first().dblclick();
          await page.waitForURL((url) => url.pathname === '/dashboard/tresore/preview', { timeout: PATIENCE });
          await pictureLoaded(viewer.getByTestId(shown));
          // The stage scrolls a large picture; the stage itself stays inside the window.
          const stage = await viewer.locator(shown === 'viewer-image' ? '.vk-image-stage' : '.vk-pdf-view').boundingBox();
          assert.ok(stage && stage.x + stage.width <= width + 1, `${size} ${name}: the stage reaches past the window`);
          await inside(`${size}-viewer-${name.split('.').pop()}`);
          await viewer.locator('.vk-page-head .vk-icon-button').first().click();
          await browser.waitFor({ timeout: PATIENCE });
        }
      }
      console.log(`# ${language} pictures taken`);
    }
    await post(base, '/__vk/invoke/set_locale_pref', { locale: 'en' });
    await page.evaluate(() => window.localStorage.setItem('vornakite.locale', 'en'));
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.reload();
    await browser.waitFor({ timeout: PATIENCE });
  }, { alone: true });

  await journey('the journeys ran without policy violations or script errors', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });
}
