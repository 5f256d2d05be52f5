#!/usr/bin/env node
// Every page of the dashboard in headless Chromium against the real back end, in English and in
// German, at 1600 x 1000 and at the smallest window the program allows (1024 x 700): a picture of
// each is kept in $VK_E2E_ARTIFACTS/screens (when set), and no page may be wider than the window
// or name a text key instead of its text.
//
//   node screens-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>
//
// Exit 77 when Chromium, playwright-core or the chip is missing (the test is then skipped).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { DASHBOARD_PAGES } from './lib/dashboard-pages.mjs';
import { chromiumOrSkip, journeyRunner, runOnPage, startInstance } from './lib/chromium-run.mjs';
import { post } from './lib/harness-process.mjs';
import { firstStart, onboardToDashboard } from './lib/onboarding.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { assertNoScreenFaults, screenFaults } from './lib/screen-faults.mjs';

const [harnessPath, helperPath] = process.argv.slice(2);
const { chromium, chromiumPath } = chromiumOrSkip('screens-chromium.mjs <vk-e2e-harness> <vornakite-net-helper>', [harnessPath, helperPath]);

const PIN = '135790';
const MASTER = 'correct horse battery';
const KEY_PIN = '2468';
const SIZES = [
  [1600, 1000],
  [1024, 700],
];
const runner = journeyRunner();
const { journey } = runner;
const shots = process.env.VK_E2E_ARTIFACTS ? join(process.env.VK_E2E_ARTIFACTS, 'screens') : null;
if (shots) mkdirSync(shots, { recursive: true });

const instance = await startInstance({ harnessPath, helperPath, keyPin: KEY_PIN });
const { scratch, base } = instance;
await runOnPage(instance, { chromium, chromiumPath, runner }, ({ page, policyViolations, pageErrors }) =>
  runJourneys(page, policyViolations, pageErrors));

async function runJourneys(page, policyViolations, pageErrors) {
  const { steps } = firstStart({ page, base, scratch, PIN, MASTER });
  await onboardToDashboard(journey, steps);

  // The page as it stands: kept as a picture, and checked for overflow and raw text keys.
  const look = async (name, [width, height], locale) => {
    const file = `${locale}-${width}x${height}-${name}.png`;
    // Widths are measured in the page's own fonts, not in a stand-in shown while they load.
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    if (shots) await page.screenshot({ path: join(shots, file) });
    assertNoScreenFaults(await page.evaluate(screenFaults), file);
  };

  for (const locale of ['en', 'de']) {
    await journey(`every page in ${locale === 'en' ? 'English' : 'German'} at both sizes`, async () => {
      await post(base, '/__vk/invoke/set_locale_pref', { locale });
      await page.evaluate((l) => window.localStorage.setItem('vornakite.locale', l), locale);
      for (const size of SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        for (const [name, path] of DASHBOARD_PAGES) {
          await page.goto(base + path);
          await page.locator('main').first().waitFor({ timeout: PATIENCE });
          // A page that loads shows a spinner first; the picture is of the page once loaded.
          await page.waitForFunction(() => !document.querySelector('main .vk-spinner, main [aria-busy="true"]'), null, { timeout: PATIENCE });
          await look(name, size, locale);
        }
        // The wizard's steps: the vault kinds, then the size choices.
        await page.goto(base + '/dashboard/tresore');
        await page.locator('.vk-choice-card').first().click();
        await post(base, '/__vk/test/dialog', scratch);
        await page.locator('.vk-vault-form .vk-field-row .vk-button').click();
        await page.locator('.vk-vault-form .vk-path', { hasText: scratch }).waitFor({ timeout: PATIENCE });
        await look('vaults-location', size, locale);
        await page.locator('.vk-vault-form .vk-button--primary').click();
        await page.locator('.vk-radio-row').first().waitFor({ timeout: PATIENCE });
        await look('vaults-size', size, locale);
      }
    });
  }

  await journey('opening a drop-down list does not raise the privacy cover; leaving the window does', async () => {
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.goto(base + '/dashboard/passwoerter');
    const cover = page.getByTestId('vk-privacy');
    const covered = () => cover.evaluate((el) => el.classList.contains('vk-privacy--shown'));
    const list = page.locator('main select').first();
    await list.waitFor({ timeout: PATIENCE });
    // The web view takes the focus from the page for the list's menu as it opens: the same blur as
    // leaving, sent here by the press itself, as the menu would, however slow the run.
    await list.evaluate((el) =>
      el.addEventListener('mousedown', () => setTimeout(() => { window.dispatchEvent(new Event('blur')); window.__vkMenuBlur = true; }), { once: true }),
    );
    await list.click();
    await page.waitForFunction(() => window.__vkMenuBlur === true);
    assert.equal(await covered(), false, 'covered while the list was open');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await covered(), true, 'not covered after the window was left');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(await covered(), false);
  }, { alone: true });

  await journey('the pages ran without policy violations or script errors', async () => {
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  }, { alone: true });
}
