#!/usr/bin/env node
// The crypto wallets page in headless Chromium against the real back end: the second harness
// (vk-e2e-harness-crypto, embedding the interface built with the crypto wallets page) with the
// network helper, the stand-in maker server and, for chain 1, three JSON-RPC stand-ins on
// loopback, under tests/display/rig.sh. Chromium's fake camera plays a clip of the committed
// multi-part account export, one part after another in a loop; the page pairs the wallet from
// it, shows the balances the stand-ins agree on, the receive addresses, and renames and removes
// accounts.
//
//   node crypto-chromium.mjs <vk-e2e-harness-crypto> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromiumOrSkip, journeyRunner, openPage, startInstance, until } from './lib/chromium-run.mjs';
import { stopHarness } from './lib/harness-process.mjs';
import { firstStart, onboardToDashboard } from './lib/onboarding.mjs';
import { noticeMark, untilNotice } from './lib/page-trace.mjs';
import { writeQrClip } from './lib/qr-camera-clip.mjs';
import { pointChainAt, startRpcStandins } from './lib/rpc-standins.mjs';
import { PATIENCE } from './lib/patience.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip('crypto-chromium.mjs <vk-e2e-harness-crypto> <vornakite-net-helper>', [
  harnessPath,
  helperPath,
]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const KEY_PIN = '2468';

const exportsFile = JSON.parse(readFileSync(join(here, '../vectors/walletlink/exports.json'), 'utf8'));
const PARTS = exportsFile.account.ur_parts;
// The export's Ethereum accounts in order (the one on a Bitcoin path is skipped by the back end).
const EVM_ACCOUNTS = exportsFile.account.accounts.filter((a) => a.path.startsWith("m/44'/60'/"));
const FIRST = EVM_ACCOUNTS[0].first_address;
// 1.5 ETH in wei, as the stand-ins answer it for the first account's address.
const WEI = 1_500_000_000_000_000_000n;

// Records every camera stream the page obtains, so that the test can see whether its tracks still
// run. While window.__vkCameraHeld is a promise, a granted stream is handed to the page only once
// it settles, as when the user answers the permission prompt late. While window.__vkBlankCamera is
// set, the camera films a grey card in place of the export, so no scan can end on its own.
// While window.__vkHoldCompleting is a number of ms, the answer of the scan part that completes
// the export is queued for the page and the page is then kept busy that long, as on a loaded
// machine: the camera's next frame falls due meanwhile and is read right after the page has taken
// the answer in, before the dialog draws its next step.
const STREAM_RECORDER = `(() => {
  const fetchAnswer = window.fetch.bind(window);
  window.__vkHoldCompleting = 0;
  window.__vkHeldAnswers = 0;
  window.fetch = async (input, init) => {
    const response = await fetchAnswer(input, init);
    const hold = window.__vkHoldCompleting;
    if (!hold || !String(input).endsWith('/walletlink_scan_part')) return response;
    const envelope = await response.json();
    if (envelope?.ok && envelope.value?.complete === true) {
      // The answer is queued for the page, and the page is busy for a while before it gets to it.
      window.__vkHeldAnswers += 1;
      const queued = new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      });
      const end = performance.now() + hold;
      while (performance.now() < end) {
        // busy, as the page is on a loaded machine
      }
      await queued;
    }
    // The body is read: the page gets the envelope without another turn of the event loop.
    response.json = async () => envelope;
    return response;
  };
  const media = navigator.mediaDevices;
  if (!media?.getUserMedia) return;
  const original = media.getUserMedia.bind(media);
  window.__vkStreams = [];
  window.__vkCameraHeld = null;
  window.__vkBlankCamera = false;
  const blank = () => {
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 480;
    const paint = () => {
      const g = canvas.getContext('2d');
      g.fillStyle = '#808080';
      g.fillRect(0, 0, canvas.width, canvas.height);
    };
    paint();
    const stream = canvas.captureStream(10);
    const timer = setInterval(() => {
      if (stream.getVideoTracks()[0].readyState === 'ended') clearInterval(timer);
      else paint();
    }, 100);
    return stream;
  };
  media.getUserMedia = async (constraints) => {
    const stream = window.__vkBlankCamera ? blank() : await original(constraints);
    window.__vkStreams.push(stream);
    if (window.__vkCameraHeld) await window.__vkCameraHeld;
    return stream;
  };
})();`;

const runner = journeyRunner();
const { journey } = runner;
let instance;
let browser;
let rpc;
try {
  instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
  if (!(await instance.chipUsable())) {
    console.log('SKIP: the security chip is not usable');
    process.exitCode = 77;
  } else {
    rpc = await startRpcStandins(join(instance.scratch, 'rpc'), [0, 1, 2].map(() => ({ balances: { [FIRST.toLowerCase()]: `0x${WEI.toString(16)}` } })));
    pointChainAt(instance.standin.info.config_file, 1, rpc.urls);
    const clip = join(instance.scratch, 'account-export.y4m');
    writeQrClip(clip, PARTS);
    browser = await openPage(chromium, chromiumPath, instance, {
      args: ['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${clip}`],
    });
    await browser.context.addInitScript({ content: STREAM_RECORDER });
    runner.show(browser.page);
    await runJourneys(instance, browser, rpc);
  }
} finally {
  await browser?.context.close().catch(() => {});
  if (rpc) await stopHarness(rpc.child);
  await instance?.stop();
}
if (process.exitCode !== 77) process.exit(runner.exitCode());

async function runJourneys({ base, command }, { context, page, invoked, policyViolations, pageErrors }, standins) {
  const { main, dialog, steps } = firstStart({ page, base, scratch: instance.scratch, PIN, MASTER });
  await onboardToDashboard(journey, steps);

  // The states of the video tracks of every camera stream the page obtained so far.
  const trackStates = () => page.evaluate(() => (window.__vkStreams ?? []).flatMap((s) => s.getVideoTracks().map((t) => t.readyState)));
  const progress = dialog.getByTestId('scan-progress');
  const rows = main.getByTestId('crypto-account');
  const row = (label) => rows.filter({ hasText: label });
  const pairButton = main.getByRole('button', { name: 'Pair hardware wallet' });

  await journey('the crypto page of the second harness offers pairing while no account exists', async () => {
    await page.goto(base + '/dashboard/krypto');
    const empty = main.getByTestId('crypto-empty');
    await empty.getByRole('heading', { name: 'Bring your hardware wallet to the desktop' }).waitFor({ timeout: PATIENCE });
    await empty.getByText('Keys stay on your wallet', { exact: true }).waitFor();
    await empty.getByText('Air-gapped via QR', { exact: true }).waitFor();
    assert.equal(await main.getByTestId('crypto-coming-soon').count(), 0);
    assert.ok(invoked.some((c) => c.command === 'walletlink_list_accounts'));
  });

  await journey('without the camera: two of the six pasted parts are accepted and more are asked for', async () => {
    await context.clearPermissions();
    await pairButton.click();
    await dialog.getByText('No camera access', { exact: true }).waitFor({ timeout: PATIENCE });
    await dialog
      .getByText('VornaKite is not allowed to use the camera. Allow access in your camera privacy settings and try again.', { exact: true })
      .waitFor();
    assert.equal(invoked.findLast((c) => c.command === 'walletlink_scan_start')?.args?.purpose, 'import');

    await dialog.getByRole('button', { name: 'Paste QR data manually' }).click();
    const area = dialog.getByRole('textbox', { name: 'Paste QR data manually' });
    assert.equal(await area.getAttribute('placeholder'), 'ur:… — separate multiple parts with spaces or line breaks');
    await area.fill(`  ${PARTS[0]}\n\n${PARTS[1]}  `);
    await dialog.getByRole('button', { name: 'Apply', exact: true }).click();
    await page.getByText('Parts accepted — more parts of the QR code are still needed.', { exact: true }).waitFor({ timeout: PATIENCE });
    await until(async () => (await progress.textContent()) === `Part 2 of ${PARTS.length}`, 'the progress of the pasted parts');
    // The area is emptied and closed; each part went to the back end as it was, without the blanks.
    assert.equal(await area.count(), 0);
    assert.deepEqual(
      invoked.filter((c) => c.command === 'walletlink_scan_part').map((c) => c.args?.part),
      PARTS.slice(0, 2),
    );
    assert.deepEqual(await trackStates(), [], 'no camera stream was handed out');

    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await until(() => invoked.some((c) => c.command === 'walletlink_scan_cancel'), 'the scan session to be cancelled');
  });

  await journey('the fake camera plays the export: progress, then the confirm step; the camera is released', async () => {
    const partsBefore = invoked.filter((c) => c.command === 'walletlink_scan_part').length;
    const sentBefore = invoked.length;
    await pairButton.click();
    await dialog.getByText('No camera access', { exact: true }).waitFor({ timeout: PATIENCE });
    await dialog.getByText('Waiting for QR code …', { exact: true }).waitFor();
    // Every progress text shown until the confirm step, recorded as it changes.
    await page.evaluate(() => {
      const texts = [];
      window.__vkProgress = { texts, done: false };
      const read = () => {
        const el = document.querySelector('[data-testid="scan-progress"]');
        if (!el) {
          observer.disconnect();
          window.__vkProgress.done = true;
        } else if (texts.at(-1) !== el.textContent) {
          texts.push(el.textContent);
        }
      };
      const observer = new MutationObserver(read);
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      read();
    });
    await page.evaluate(() => {
      window.__vkHoldCompleting = 150;
    });
    await context.grantPermissions(['camera'], { origin: base });
    await dialog.getByRole('button', { name: 'Allow camera and try again' }).click();
    await until(() => page.evaluate(() => window.__vkProgress.done), 'the scan step to end', PATIENCE);
    const seen = await page.evaluate(() => window.__vkProgress.texts);
    const partTexts = PARTS.map((_, i) => `Part ${i + 1} of ${PARTS.length}`);
    assert.equal(seen[0], 'Waiting for QR code …', JSON.stringify(seen));
    assert.deepEqual(seen.slice(1), partTexts.slice(0, seen.length - 1), 'the count rises one part at a time');
    assert.ok(seen.length >= 3, `the transfer was seen in progress: ${JSON.stringify(seen)}`);
    // Each of the six parts was read from the camera and handed over.
    const fromCamera = new Set(invoked.filter((c) => c.command === 'walletlink_scan_part').slice(partsBefore).map((c) => c.args?.part));
    assert.deepEqual([...fromCamera].sort(), [...PARTS].sort());

    await dialog.getByRole('heading', { name: 'Add accounts' }).waitFor({ timeout: PATIENCE });
    // The completing part closed the back end's scan: the camera's later frames stay in the page,
    // and nothing cancels the import that now awaits confirmation.
    const sent = invoked.slice(sentBefore);
    const completing = await until(
      () => sent.findIndex((c) => c.command === 'walletlink_scan_part' && c.answer?.value?.complete === true) + 1,
      'the completing part\'s answer',
    );
    const after = sent.slice(completing).filter((c) => c.command.startsWith('walletlink_scan_'));
    assert.deepEqual(
      after.map((c) => [c.command, c.answer?.ok === false ? c.answer.error?.message : 'ok']),
      [],
      'nothing is sent to the scan after the part that completed it',
    );
    assert.equal(await page.evaluate(() => window.__vkHeldAnswers), 1, 'the completing answer was held');
    await page.evaluate(() => {
      window.__vkHoldCompleting = 0;
    });
    const states = await trackStates();
    assert.ok(states.length >= 1, 'the scanner asked for the camera');
    await until(async () => (await trackStates()).every((s) => s === 'ended'), 'the camera tracks to stop once the scan step is left', PATIENCE);
  });

  await journey('the confirm step: device, risk tick, the accounts; importing adds them', async () => {
    const confirmStep = dialog.getByTestId('pair-confirm');
    await confirmStep.getByText('Not officially supported', { exact: true }).waitFor();
    await confirmStep
      .getByText('This device is not officially supported. VornaKite has not tested it and accepts no liability — use at your own risk.', { exact: true })
      .waitFor();
    await confirmStep.getByText('1 accounts without Ethereum support were skipped.', { exact: true }).waitFor();
    const listed = await confirmStep.locator('li').allTextContents();
    assert.equal(listed.length, EVM_ACCOUNTS.length, JSON.stringify(listed));
    assert.match(listed[0], /^Cold wallet 0x9858Ef…aEda94$/);
    const add = confirmStep.getByRole('button', { name: 'Add accounts' });
    assert.equal(await add.isDisabled(), true, 'no import before the risk is acknowledged');
    await confirmStep.getByRole('checkbox', { name: 'I understand the risk and want to use this device anyway.' }).check();
    // The notice stays for a few seconds only; the page keeps every notice it showed, so a look
    // that comes late on a loaded machine still finds it.
    const mark = await noticeMark(page);
    await add.click();
    const added = await untilNotice(page, `Accounts added (${EVM_ACCOUNTS.length})`, { since: mark });
    assert.equal(added.description, 'Your wallet is connected. The keys stay on your wallet.');
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    assert.deepEqual(invoked.findLast((c) => c.command === 'walletlink_confirm_import')?.args, { acknowledged: true });

    await until(async () => (await rows.count()) === EVM_ACCOUNTS.length, 'the imported accounts to be listed');
    const stored = await command('walletlink_list_accounts');
    assert.deepEqual(
      stored.map((a) => a.firstAddress),
      EVM_ACCOUNTS.map((a) => a.first_address),
    );
    await row('Cold wallet').getByText('Not officially supported', { exact: true }).waitFor();
    await row('Cold wallet').getByText('0x9858Ef…aEda94', { exact: true }).waitFor();
    assert.equal(await row('Cold wallet').getByTestId('crypto-balance').textContent(), '—', 'no balance before the consent');
  });

  await journey('"Show balances": the stand-ins\' 1500000000000000000 wei show as "1.5 ETH"', async () => {
    const consent = main.getByTestId('balance-consent');
    await consent
      .getByText(
        'To display balances, VornaKite queries vetted public blockchain nodes only. The queried node sees your IP address and the requested addresses. VornaKite runs no server in between and never sees this data.',
        { exact: true },
      )
      .waitFor();
    assert.deepEqual(standins.log(), [], 'no address leaves before the consent');
    await consent.getByRole('button', { name: 'Show balances' }).click();
    await until(async () => (await row('Cold wallet').getByTestId('crypto-balance').textContent({ timeout: 1000 }).catch(() => '')) === '1.5 ETH', 'the first account to show 1.5 ETH', PATIENCE);
    // The other addresses hold nothing at the stand-ins.
    for (const label of ['Account 3']) assert.equal(await row(label).getByTestId('crypto-balance').textContent(), '0 ETH');
    assert.equal(await consent.count(), 0);
    assert.equal(await main.getByText('Balance currently unconfirmed (nodes unreachable or in disagreement).').count(), 0);
    const query = invoked.findLast((c) => c.command === 'get_wallet_balances')?.args;
    assert.equal(query?.chainId, 1);
    assert.deepEqual(query?.addresses, EVM_ACCOUNTS.map((a) => a.first_address));
    const asked = standins.log().filter((e) => e.method === 'eth_getBalance');
    assert.deepEqual(new Set(asked.map((e) => e.endpoint)).size, 3, 'all three stand-ins were asked');
    assert.ok(asked.some((e) => String(e.params?.[0]).toLowerCase() === FIRST.toLowerCase()));
    assert.equal(await command('get_wallet_balance_consent'), true);
  });

  await journey('receive: 5 addresses, then 10 with "More addresses"', async () => {
    await row('Cold wallet').getByRole('button', { name: 'Receive' }).click();
    const receive = dialog.getByTestId('receive-dialog');
    await receive.getByText('Receive address — show this code to the sender', { exact: true }).waitFor({ timeout: PATIENCE });
    const chips = receive.getByRole('button', { name: /^#\d+ / });
    await until(async () => (await chips.count()) === 5, 'five receive addresses');
    assert.equal(await receive.getByTestId('receive-address').textContent(), FIRST);
    assert.equal(await receive.locator('canvas').count(), 1, 'the QR code of the address');
    await receive.getByRole('button', { name: 'More addresses' }).click();
    await until(async () => (await chips.count()) === 10, 'ten receive addresses');
    const names = await chips.allTextContents();
    assert.deepEqual(
      names.map((n) => n.split(' ')[0]),
      Array.from({ length: 10 }, (_, i) => `#${i}`),
    );
    const loads = invoked.filter((c) => c.command === 'walletlink_get_addresses').map((c) => [c.args?.start, c.args?.count]);
    assert.deepEqual(loads.slice(-2), [
      [0, 5],
      [5, 5],
    ]);
    // A click selects another address for the code.
    await chips.nth(7).click();
    const seventh = await command('walletlink_get_addresses', { accountId: (await command('walletlink_list_accounts'))[0].id, start: 7, count: 1 });
    await until(async () => (await receive.getByTestId('receive-address').textContent()) === seventh[0].address, 'the seventh address to be selected');
  });

  await journey('rename: the new label in the dialog, the list and the back end', async () => {
    await dialog.getByRole('button', { name: 'Rename', exact: true }).click();
    await dialog.getByRole('textbox', { name: 'Rename' }).fill('Daily <b>spending</b>');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.getByRole('heading').getByText('Daily <b>spending</b>').waitFor({ timeout: PATIENCE });
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await row('Daily <b>spending</b>').waitFor({ timeout: PATIENCE });
    assert.equal(await row('Cold wallet').count(), 0);
    const stored = await command('walletlink_list_accounts');
    assert.equal(stored[0].label, 'Daily <b>spending</b>');
  });

  await journey('remove: confirmed in its dialog, the account is gone', async () => {
    await row('Account 3').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('heading', { name: 'Remove account?' }).waitFor({ timeout: PATIENCE });
    await dialog.getByText('“Account 3” will be removed from VornaKite. Nothing changes on your device or your funds.', { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Account removed', { exact: true }).waitFor({ timeout: PATIENCE });
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await until(async () => (await rows.count()) === EVM_ACCOUNTS.length - 1, 'one account fewer');
    assert.equal(await row('Account 3').count(), 0);
    const stored = await command('walletlink_list_accounts');
    assert.deepEqual(
      stored.map((a) => a.label),
      ['Daily <b>spending</b>', stored[1].label],
    );
    assert.ok(!stored.some((a) => a.label === 'Account 3'));
  });

  await journey('closing the pairing dialog stops the camera it was reading', async () => {
    // The export the camera plays would end the scan step by itself, and a click that comes as the
    // dialog turns to its next step misses its button: these two runs read a camera showing no code.
    await page.evaluate(() => {
      window.__vkBlankCamera = true;
    });
    const before = (await trackStates()).length;
    await pairButton.click();
    await until(async () => (await trackStates()).slice(before).includes('live'), 'a live camera track');
    await until(() => dialog.locator('video').evaluate((v) => v.videoWidth > 0), 'the camera picture in the dialog');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    await until(async () => (await trackStates()).every((s) => s === 'ended'), 'every camera track to stop', PATIENCE);
  });

  await journey('a camera granted only after the dialog was closed is released at once', async () => {
    const before = (await trackStates()).length;
    await page.evaluate(() => {
      window.__vkBlankCamera = true;
      window.__vkCameraHeld = new Promise((resolve) => {
        window.__vkGrantCamera = resolve;
      });
    });
    await pairButton.click();
    await until(async () => (await trackStates()).length > before, 'the camera to be asked for');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', timeout: PATIENCE });
    assert.equal((await trackStates()).at(-1), 'live', 'the stream is still held back');
    await page.evaluate(() => {
      window.__vkCameraHeld = null;
      window.__vkGrantCamera();
    });
    await until(async () => (await trackStates()).every((s) => s === 'ended'), 'the late camera to be stopped', PATIENCE);
  });

  await journey('no script errors and no policy violations', async () => {
    // Nothing may be refused, the dialogs' scroll lock included.
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });
}
