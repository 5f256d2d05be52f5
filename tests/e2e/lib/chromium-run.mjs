// Shared pieces of the Chromium scripts that run one or more harness instances: the browser
// check, a started instance (stand-in maker server, network helper, harness with the software
// key), a browser page that records the commands it sends, and the journey runner.
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeScratch, placeHelper, post, startHarness, startStandin, stopHarness } from './harness-process.mjs';
import { orderedRunner } from './ordered-run.mjs';
import { NOTICE_RECORDER, recordAnswer, traceLines } from './page-trace.mjs';
import { PATIENCE } from './patience.mjs';
import { LOWERED_COSTS } from './test-costs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// playwright-core's Chromium launcher, or exit 77 (skipped) when the browser or playwright-core is
// missing, or 2 with `usage` when one of `paths` is not there.
export function chromiumOrExit(usage, paths) {
  const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
  let chromium;
  try {
    ({ chromium } = createRequire(join(here, '../../../ui/package.json'))('playwright-core'));
  } catch {
    console.log('SKIP: playwright-core is not installed (npm ci in ui/)');
    process.exit(77);
  }
  if (!existsSync(chromiumPath)) {
    console.log(`SKIP: no Chromium at ${chromiumPath}`);
    process.exit(77);
  }
  if (paths.some((p) => !p || !existsSync(p))) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return { chromium, chromiumPath };
}

// As chromiumOrExit, and exit 77 as well when the software TPM of the rig is missing.
export function chromiumOrSkip(usage, paths) {
  const found = chromiumOrExit(usage, paths);
  if (!process.env.VORNAKITE_TEST_TPM_TCTI) {
    console.log('SKIP: no software TPM (run under tests/display/rig.sh)');
    process.exit(77);
  }
  return found;
}

// One program instance with its own scratch folder (home, profile), its own stand-in maker server
// and network helper, and the software authenticator as its attached key (with `keyPin` as its
// PIN when one is given).
export async function startInstance({ harnessPath, helperPath, keyPin }) {
  const scratch = makeScratch();
  const standin = await startStandin(join(here, '../../standin-maker/server.mjs'), scratch);
  let harness;
  try {
    harness = await startHarness(harnessPath, scratch, {
      VK_E2E_NET_HELPER: placeHelper(helperPath, scratch),
      ...LOWERED_COSTS,
      VK_E2E_SOFT_KEY: '1',
      ...(keyPin === undefined ? {} : { VK_E2E_SOFT_KEY_PIN: keyPin }),
    });
  } catch (error) {
    await stopHarness(standin.child);
    rmSync(scratch, { recursive: true, force: true });
    throw error;
  }
  const { base } = harness;
  return {
    scratch,
    base,
    standin,
    appHome: join(scratch, 'home', '.vornakite'),
    // The answer's value of a command that must succeed.
    command: async (name, args = {}) => {
      const answer = await post(base, `/__vk/invoke/${name}`, args);
      if (answer.ok !== true) throw new Error(`${name}: ${JSON.stringify(answer)}`);
      return answer.value;
    },
    chipUsable: async () => (await post(base, '/__vk/invoke/get_trust_root_options', {})).value?.options?.[0]?.available === true,
    stop: async () => {
      await stopHarness(harness.child);
      await stopHarness(standin.child);
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// The commands each page opened here sent, with their answers.
const commandsOf = new WeakMap();

// A browser page for an instance (own profile under its scratch folder) that records the commands
// it sends (each entry's `answer` comes once the page has it), the notices it shows, policy
// violations and script errors. `args` adds browser switches; `prepare` is given the browser
// context before the page is taken from it (routes, say).
export async function openPage(chromium, chromiumPath, instance, { args = [], prepare } = {}) {
  const context = await chromium.launchPersistentContext(join(instance.scratch, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
  });
  await context.addInitScript({ content: readFileSync(join(here, '../shim.js'), 'utf8') });
  await context.addInitScript({ content: NOTICE_RECORDER });
  if (prepare) await prepare(context);
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(PATIENCE);
  const policyViolations = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) policyViolations.push(message.text());
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  const invoked = [];
  page.on('request', (request) => {
    const match = /\/__vk\/invoke\/([^/?]+)$/.exec(new URL(request.url()).pathname);
    if (!match) return;
    const entry = { command: decodeURIComponent(match[1]), args: request.postDataJSON?.() ?? null };
    invoked.push(entry);
    recordAnswer(request, entry);
  });
  commandsOf.set(page, invoked);
  return { context, page, policyViolations, pageErrors, invoked };
}

// Journeys run in order; one that is not `alone` stops the rest after a failure (they are then
// reported as not run). `shown` pages are printed when a journey fails, with the notices they
// showed and their last commands and answers.
export function journeyRunner() {
  const shown = [];
  const { run, exitCode } = orderedRunner({
    noun: 'journey',
    onFailure: async () => {
      for (const page of shown) {
        const text = await page.evaluate(() => `${location.pathname}\n${document.body.innerText}`).catch(() => '');
        if (text) console.log(`  page at ${text.slice(0, 2000).split('\n').join('\n  ')}`);
        for (const line of await traceLines(page, commandsOf.get(page))) console.log(`  ${line}`);
      }
    },
  });
  return {
    journey: run,
    show: (page) => shown.push(page),
    // Exit code: 1 when a journey failed or none ran.
    exitCode,
  };
}

// Opens one page on a started instance and runs `journeys` with it, or skips (exit 77) when the
// chip is not usable. The page and the instance are closed whatever happened; the process then
// ends with the runner's exit code.
export async function runOnPage(instance, { chromium, chromiumPath, runner }, journeys) {
  let opened;
  let skipped = false;
  try {
    if (!(await instance.chipUsable())) {
      console.log('SKIP: the security chip is not usable');
      skipped = true;
    } else {
      opened = await openPage(chromium, chromiumPath, instance);
      runner.show(opened.page);
      await journeys(opened);
    }
  } finally {
    await opened?.context.close().catch(() => {});
    await instance.stop();
  }
  process.exit(skipped ? 77 : runner.exitCode());
}

// Waits until `probe` answers a truthy value (polled), or fails after `timeout` ms with `what`.
export async function until(probe, what, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
