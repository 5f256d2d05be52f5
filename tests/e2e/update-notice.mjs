#!/usr/bin/env node
// The update commands through the real dispatcher of a freshly started program: the notice left
// by an installed update is answered once, then no more; downloading or applying an update that
// no check authorised is refused. Usage: node update-notice.mjs <vk-e2e-harness>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { makeScratch, post, startHarness, stopHarness } from './lib/harness-process.mjs';

const harnessPath = process.argv[2];
if (!harnessPath || !existsSync(harnessPath)) {
  console.error('usage: update-notice.mjs <vk-e2e-harness>');
  process.exit(2);
}

const scratch = makeScratch();
const appHome = join(scratch, 'home', '.vornakite');
mkdirSync(appHome, { recursive: true, mode: 0o700 });
writeFileSync(join(appHome, 'updated'), '1.9.4\n', { mode: 0o600 });

const { child, base } = await startHarness(harnessPath, scratch);
const invoke = (command, args) => post(base, `/__vk/invoke/${command}`, args);
let failed = false;
try {
  assert.deepEqual(await invoke('take_update_notice', {}), { ok: true, value: '1.9.4' });
  assert.deepEqual(await invoke('take_update_notice', {}), { ok: true, value: null });
  assert.equal(existsSync(join(appHome, 'updated')), false);
  for (const command of ['download_update', 'apply_staged_update']) {
    const answer = await invoke(command, {});
    assert.equal(answer.ok, false, command);
    assert.match(answer.error.message, /UPDATE_NOT_AUTHORIZED/, command);
  }
  console.log('ok - update notice once, unauthorised download and apply refused');
} catch (error) {
  failed = true;
  console.log(`not ok - ${String(error?.stack ?? error)}`);
} finally {
  await stopHarness(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
