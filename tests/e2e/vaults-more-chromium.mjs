#!/usr/bin/env node
// More of the hidden vaults in headless Chromium against the real back end (the harness with the
// network helper and the stand-in maker server, under tests/display/rig.sh): a folder import with
// a symbolic link, the whole-vault search over more hits than it shows, a playlist across closing
// and opening, a large picture zoomed until the viewer shows the original, and a container of the
// older format moved to the current one while its browser polls the progress.
//
//   node vaults-more-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
// Journeys run in order and each starts where the last one ended; after a failed one the rest are
// reported as not run, except for those marked `alone`.
import { mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { chromiumOrSkip, journeyRunner, runOnPage, startInstance, until } from './lib/chromium-run.mjs';
import { recordCommandAnswers } from './lib/command-answers.mjs';
import { post } from './lib/harness-process.mjs';
import { noisePng } from './lib/png.mjs';
import { firstStart, onboardToDashboard } from './lib/onboarding.mjs';
import { routePreview } from './lib/preview-route.mjs';
import { PATIENCE } from './lib/patience.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip(
  'vaults-more-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [harnessPath, helperPath]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const KEY_PIN = '2468';
const MiB = 1024 * 1024;

const runner = journeyRunner();
const { journey } = runner;

// The containers' own key derivation at a test cost (the harness reads it), unless the caller
// chose one: every journey here makes or opens a container.
process.env.VORNAKITE_TEST_CONTAINER_ARGON2 ??= '1024,2,2';

const instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
const { scratch, base } = instance;
await runOnPage(instance, { chromium, chromiumPath, runner }, async ({ context, page, policyViolations, pageErrors }) => {
  await routePreview(context, base);
  await runJourneys(page, policyViolations, pageErrors);
});

async function runJourneys(page, policyViolations, pageErrors) {
  const { main, dialog, steps } = firstStart({ page, base, scratch, PIN, MASTER });
  const { command } = instance;
  const answers = recordCommandAnswers(page, ['open_preview', 'search_hidden_vault', 'get_container_upgrade_status']);

  await onboardToDashboard(journey, steps);

  const VAULT_PASSWORD = 'Field-notes-2026';
  const vaultDir = join(scratch, 'vaults');
  const hostFiles = join(scratch, 'host');
  for (const d of [vaultDir, hostFiles]) mkdirSync(d, { recursive: true });
  const browser = page.getByTestId('vault-browser');
  const rows = main.locator('tr[data-testid^="vault-entry-"]');
  const row = (name) => rows.filter({ has: page.getByText(name, { exact: true }) });
  const modal = (title) => dialog.filter({ hasText: title });
  const names = async (dir) => {
    const entries = await command('list_hidden_vault_files', dir === '/' ? {} : { vaultPath: dir });
    return (Array.isArray(entries) ? entries : entries?.entries ?? []).map((e) => e.path.split('/').pop()).sort();
  };
  // A container the creator makes while no update reply granted the newer format: the older one.
  const createLegacy = async (filename, usableBytes) => {
    await command('create_container', {
      request: {
        location: vaultDir, filename, camouflage: '.zip', size: 'custom', customSizeBytes: usableBytes,
        password: VAULT_PASSWORD, enableDecoy: false,
      },
    });
    const status = await command('get_container_upgrade_status');
    assert.equal(status?.format, 'v13', JSON.stringify(status));
    return join(vaultDir, `${filename}.zip`);
  };
  const closeVault = async () => {
    await main.getByRole('button', { name: 'Close vault' }).click();
    await modal('Close vault').getByRole('button', { name: 'Close vault' }).click();
    await page.getByRole('heading', { name: 'Create new vault' }).waitFor({ timeout: PATIENCE });
  };
  const openByPassword = async (containerPath) => {
    await main.getByRole('button', { name: /Open Vault/ }).click();
    await page.getByRole('heading', { name: 'Unlock existing vault' }).waitFor({ timeout: PATIENCE });
    await post(base, '/__vk/test/dialog', containerPath);
    await main.getByRole('button', { name: 'Choose file' }).click();
    await main.getByTestId('open-path').filter({ hasText: containerPath }).waitFor({ timeout: PATIENCE });
    await main.getByLabel('Enter password', { exact: true }).fill(VAULT_PASSWORD);
    await main.getByRole('button', { name: 'Open vault' }).click();
    await browser.waitFor({ timeout: PATIENCE });
  };
  let containerPath = '';

  await journey('a container of the older format made by the creator opens in the file browser', async () => {
    // The media introduction is answered once for the whole run.
    await command('set_media_intro_ack', { version: '1' });
    containerPath = await createLegacy('field', 32 * MiB);
    // The page finds the open session again when it is shown.
    await page.goto(base + '/dashboard/tresore');
    await browser.waitFor({ timeout: PATIENCE });
    assert.equal(await page.getByTestId('vault-path').textContent(), containerPath);
    // No newer format granted: the page's status read finds no run, and the browser shows no card.
    const read = await until(async () => answers.of('get_container_upgrade_status')[0], 'the status read', PATIENCE);
    assert.equal(read.value?.progress ?? null, null, JSON.stringify(read));
    assert.equal(await page.getByTestId('upgrade-card').count(), 0);
  });

  await journey('a folder holding a symbolic link is imported without the link, and the page says so', async () => {
    const trip = join(hostFiles, 'trip');
    mkdirSync(join(trip, 'days'), { recursive: true });
    mkdirSync(join(trip, 'maps'), { recursive: true });
    writeFileSync(join(trip, 'plan.txt'), 'the plan\n');
    writeFileSync(join(trip, 'days', 'monday.txt'), 'monday\n');
    writeFileSync(join(trip, 'days', 'tuesday.txt'), 'tuesday\n');
    writeFileSync(join(trip, 'maps', 'route.txt'), 'north, then east\n');
    // The link leads out of the folder: following it would import a file the user did not pick.
    writeFileSync(join(hostFiles, 'outside.txt'), 'not part of the trip\n');
    symlinkSync(join(hostFiles, 'outside.txt'), join(trip, 'shortcut.txt'));

    await post(base, '/__vk/test/dialog', trip);
    await main.getByRole('button', { name: 'Import folder', exact: true }).click();
    await page.getByText('Folder imported – 4 files added').first().waitFor({ timeout: PATIENCE });
    await page.getByText('1 entries were skipped (symlinks or unreadable entries).').first().waitFor({ timeout: PATIENCE });
    await row('trip').waitFor({ timeout: PATIENCE });
    assert.deepEqual(await names('/trip'), ['days', 'maps', 'plan.txt']);
    assert.deepEqual(await names('/trip/days'), ['monday.txt', 'tuesday.txt']);
    assert.deepEqual(await names('/trip/maps'), ['route.txt']);
    const out = join(scratch, 'route-out.txt');
    await command('extract_from_hidden_vault', { vaultPath: '/trip/maps/route.txt', outputPath: out });
    assert.equal(readFileSync(out, 'utf8'), 'north, then east\n');
  });

  await journey('a whole-vault search with 600 hits shows 500 and says so', async () => {
    // 75 files written, then their folder copied seven times: 600 names holding "needle".
    await command('create_hidden_vault_dir', { vaultPath: '/hits' });
    await command('create_hidden_vault_dir', { vaultPath: '/hits/p0' });
    for (let i = 0; i < 75; i++) {
      await command('write_to_hidden_vault', { vaultPath: `/hits/p0/needle-${String(i).padStart(2, '0')}.txt`, content: `${i}\n` });
    }
    await command('write_to_hidden_vault', { vaultPath: '/hits/p0/haystack.txt', content: 'no match\n' });
    for (let n = 1; n < 8; n++) await command('copy_hidden_vault_path', { sourcePath: '/hits/p0', targetPath: `/hits/p${n}` });
    assert.equal((await names('/hits/p7')).length, 76);

    await main.getByRole('button', { name: 'Refresh list' }).click();
    await row('hits').waitFor({ timeout: PATIENCE });
    await main.getByLabel('Search entire vault').check();
    answers.clear();
    await main.getByRole('textbox', { name: 'Search' }).fill('  needle ');
    const banner = page.getByTestId('search-truncated');
    await banner.filter({ hasText: 'Showing first 500 matches' }).waitFor({ timeout: PATIENCE });
    // The page sends the trimmed query once the typing has settled, and gets the first 500.
    const searches = answers.of('search_hidden_vault');
    assert.deepEqual(searches.map((a) => a.args?.query), ['needle']);
    assert.equal(searches[0].value.truncated, true);
    assert.equal(searches[0].value.results.length, 500);

    // The rows come 200 at a time as the end of the list scrolls into view, up to the 500 shown.
    await until(async () => (await rows.count()) === 200, 'the first 200 rows', PATIENCE);
    const more = main.getByTestId('render-more');
    for (const expected of [400, 500]) {
      await more.scrollIntoViewIfNeeded();
      await until(async () => (await rows.count()) === expected, `${expected} rows`, PATIENCE);
    }
    await more.waitFor({ state: 'detached', timeout: PATIENCE });
    assert.equal(await rows.count(), 500);
    assert.equal(await rows.filter({ hasText: 'haystack.txt' }).count(), 0);
    // Each hit names its folder on a second line.
    assert.equal(await rows.locator('div.vk-muted').filter({ hasText: /^in \/hits\/p[0-7]$/ }).count(), 500);

    await main.getByRole('button', { name: 'Clear search' }).click();
    await main.getByLabel('Search entire vault').uncheck();
    await banner.waitFor({ state: 'detached', timeout: PATIENCE });
    await row('trip').waitFor({ timeout: PATIENCE });
  });

  // Wider than the preview's main rendition (1,600 pixels) and larger than an inline picture.
  const WIDE = { name: 'wide.png', width: 1800, height: 400 };
  const viewer = page.locator('main.vk-file-viewer');

  await journey('a large picture zoomed to 250 % switches to its original', async () => {
    const file = join(hostFiles, WIDE.name);
    writeFileSync(file, noisePng(WIDE.width, WIDE.height));
    await post(base, '/__vk/test/dialog', [file]);
    await main.getByRole('button', { name: 'Import', exact: true }).click();
    await row(WIDE.name).waitFor({ timeout: PATIENCE });

    await row(WIDE.name).getByRole('button', { name: 'Preview', exact: true }).click();
    await viewer.getByRole('heading', { name: WIDE.name }).waitFor({ timeout: PATIENCE });
    const picture = viewer.getByTestId('viewer-image');
    await picture.waitFor({ timeout: PATIENCE });
    const shown = () => picture.evaluate((img) => ({ src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth, height: img.naturalHeight }));
    // The thumbnail first, then the main rendition: the descriptor whose stream address is shown.
    const mainRendition = await until(async () => {
      const now = await shown();
      if (!now.complete || now.width !== 1600) return null;
      return answers.of('open_preview').find((a) => a.ok && a.value?.streamUrl === now.src)?.value;
    }, 'the main rendition of the picture', PATIENCE);
    assert.equal(mainRendition.isDownscaled, true);
    assert.deepEqual([mainRendition.width, mainRendition.height], [WIDE.width, WIDE.height]);
    assert.ok(mainRendition.fullStreamUrl && mainRendition.fullStreamUrl !== mainRendition.streamUrl, JSON.stringify(mainRendition));
    await viewer.getByRole('button', { name: 'Show original' }).waitFor({ timeout: PATIENCE });

    const zoomIn = viewer.getByRole('button', { name: 'Zoom in' });
    const zoom = viewer.getByTestId('zoom');
    for (const step of [125, 150, 175, 200, 225]) {
      await zoomIn.click();
      await zoom.filter({ hasText: `${step}%` }).waitFor({ timeout: PATIENCE });
    }
    assert.equal((await shown()).src, mainRendition.streamUrl, 'the original is shown below 250 %');
    await zoomIn.click();
    await zoom.filter({ hasText: '250%' }).waitFor({ timeout: PATIENCE });
    const original = await until(async () => {
      const now = await shown();
      return now.src === mainRendition.fullStreamUrl && now.complete && now.width > 0 ? now : null;
    }, 'the original picture', PATIENCE);
    assert.deepEqual([original.width, original.height], [WIDE.width, WIDE.height]);
    await viewer.getByText('Original view', { exact: true }).waitFor({ timeout: PATIENCE });
    assert.equal(await viewer.getByRole('button', { name: 'Show original' }).count(), 0);
    // Zooming out again keeps the original.
    await viewer.getByRole('button', { name: 'Zoom out' }).click();
    await zoom.filter({ hasText: '225%' }).waitFor({ timeout: PATIENCE });
    assert.equal((await shown()).src, mainRendition.fullStreamUrl);

    await viewer.getByRole('button', { name: 'Go back' }).click();
    await browser.waitFor({ timeout: PATIENCE });
  });

  await journey('a playlist survives closing and opening the vault', async () => {
    await row(WIDE.name).waitFor({ timeout: PATIENCE });
    await main.getByRole('button', { name: 'Add playlist', exact: true }).click();
    const adding = modal('Add playlist');
    await adding.getByText('Adds 1 media files.').waitFor({ timeout: PATIENCE });
    await adding.getByPlaceholder('Playlist name').fill('  Evening walk ');
    await adding.getByRole('button', { name: 'Create', exact: true }).click();
    await adding.waitFor({ state: 'hidden', timeout: PATIENCE });
    // The whole list went into the vault's playlists file.
    const saved = await until(async () => {
      const text = await command('load_vault_playlists');
      return typeof text === 'string' && text.includes('Evening walk') ? JSON.parse(text) : null;
    }, 'the saved playlists file', PATIENCE);
    assert.equal(saved.version, 1);
    assert.deepEqual(saved.playlists.map((p) => [p.name, p.items]), [['Evening walk', [`/${WIDE.name}`]]]);

    await closeVault();
    await openByPassword(containerPath);
    await main.getByRole('button', { name: 'Playlists', exact: true }).click();
    const list = page.getByTestId('playlists');
    const entry = list.getByRole('listitem');
    await entry.getByText('Evening walk', { exact: true }).waitFor({ timeout: PATIENCE });
    assert.equal(await entry.count(), 1);
    await entry.getByText('1 items').waitFor({ timeout: PATIENCE });
    assert.equal(await entry.getByRole('button', { name: 'Play' }).isEnabled(), true);
  });

  await journey('a container of the older format shows the upgrade card, polled until the change is done', async () => {
    await closeVault();
    // A second container of the older format, with a file, closed again. Its size makes the
    // background change take a few steps (each clears up to 64 MiB of the old areas), so that the
    // page reads the status more than once while the change runs.
    const legacyPath = await createLegacy('old-format', 512 * MiB);
    await command('write_to_hidden_vault', { vaultPath: '/kept.txt', content: 'kept across the change\n' });
    await command('close_hidden_vault');
    // The update reply now grants the move to the current format (creation stays on the old one).
    const control = `http://127.0.0.1:${instance.standin.info.control_port}`;
    const configured = await (await fetch(control + '/update', { method: 'POST', body: JSON.stringify({ v14_migrate: true }) })).json();
    assert.equal(configured.ok, true, JSON.stringify(configured));
    await command('check_for_updates');

    answers.clear();
    await openByPassword(legacyPath);
    const card = page.getByTestId('upgrade-card');
    await card.waitFor({ timeout: PATIENCE });
    const running = /This vault is being bound to this device|The binding to this device is done/;
    assert.match(await card.textContent(), running);
    assert.match(await card.textContent(), /\d+% done/);
    // The card goes when a read finds the change done.
    await card.waitFor({ state: 'detached', timeout: PATIENCE });

    // The card went with the read that found the change done; the test sees that answer a little
    // after the page does, and answers in the order their bodies were read: by when they were sent.
    const isRunning = (a) => a.ok && a.value?.progress && a.value.progress.phase !== 'done';
    const statusReads = () => answers.of('get_container_upgrade_status').sort((a, b) => a.sentAt - b.sentAt);
    await until(() => {
      const last = statusReads().at(-1);
      return last !== undefined && !isRunning(last);
    }, 'the read that found the change done');
    const reads = statusReads();
    console.log(`# upgrade status reads (sent): ${reads.map((a) => `${a.value?.progress?.phase ?? 'none'}@${Math.round(a.sentAt - reads[0].sentAt)}`).join(' ')}`);
    const firstRunning = reads.findIndex(isRunning);
    assert.ok(firstRunning >= 0, JSON.stringify(reads));
    const last = reads.at(-1);
    assert.equal(isRunning(last), false, JSON.stringify(last));
    // From the first read that found a run, the page read again until it ended (the last read
    // found the change done), on average no more often than every second: it polls every 2 s.
    // One late timer may bring the next read closer, so single gaps are not held to it.
    const during = reads.slice(firstRunning);
    assert.ok(during.length >= 2, JSON.stringify(during));
    const meanGap = (during.at(-1).sentAt - during[0].sentAt) / (during.length - 1);
    assert.ok(meanGap >= 1_000, `status read on average every ${Math.round(meanGap)} ms`);
    const status = await command('get_container_upgrade_status');
    assert.equal(status.format, 'v14', JSON.stringify(status));
    assert.equal(status.writesBlocked, false, JSON.stringify(status));
    assert.deepEqual(await names('/'), ['kept.txt']);
    await row('kept.txt').waitFor({ timeout: PATIENCE });
  });

  await journey('the journeys ran without policy violations or script errors', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });

  rmSync(hostFiles, { recursive: true, force: true });
}
