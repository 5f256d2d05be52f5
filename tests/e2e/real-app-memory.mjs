#!/usr/bin/env node
// After a lock, neither the program's own process nor its web process (a new one: every lock
// ends the web process that showed the session) holds the secrets the session handled: the
// real test-build program under tests/display/rig.sh goes through the first start, signs in with
// the master password, stores an entry, reads its password and notes, copies a secret, exports a
// package and locks; then this script reads the program's memory from outside (/proc/<pid>/mem)
// and counts the copies of each secret, in any form, whole call and answer texts included: any
// copy fails the run. The C library overwrites what it frees (MALLOC_PERTURB_), so what is found
// is held. A control text the program keeps on purpose (a test-build request) must be found, or
// the scan proves nothing; with VK_MEMORY_SCAN_CONTROL=1 the program sends one answer unsealed
// (a test-build switch) and the run checks that the scan finds it.
//
//   node real-app-memory.mjs <vornakite-app>
//
// Secrets travel to the page base64-encoded and answers carry only yes or no, so the automation
// channel adds no copy of its own. Exit 77 when the program embeds another interface than the
// built one or this run may not read another process's memory.
import assert from 'node:assert/strict';

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { memoryReadable, scanProcessMemory } from './lib/process-memory.mjs';
import { ONBOARDING_ENV, realAppOnboarding } from './lib/real-app-onboarding.mjs';
import { hiddenText } from './lib/real-app.mjs';
import { realAppRun } from './lib/real-app-run.mjs';
import { PATIENCE } from './lib/patience.mjs';

// The engine's web processes among the program's children.
function webProcesses(parent) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    // From the state (the third field) on; the start time is the 22nd.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const [state, ppid] = fields;
    if (Number(ppid) === parent && state !== 'Z' && comm.startsWith('WebKitWebProces')) {
      found.push({ pid: Number(name), start: Number(fields[19]) });
    }
  }
  // The oldest first: the page's process started before the one that waits beside it.
  return found.sort((a, b) => a.start - b.start).map((p) => p.pid);
}

const { home, step, run } = realAppRun('real-app-memory.mjs', { scratchPrefix: 'vk-memory-' });

const PIN = '135790';
const SECRETS = {
  master: 'correct horse battery Qz81',
  entryPassword: 'Entry-Pw-Scan-7Hq2x',
  vaultText: 'Vault note Zr5kP0 for the scan',
  clipboard: 'Clip-Secret-Wn4c-scan',
  packagePassphrase: 'Export pass Lm9t3 scan',
  hiddenVaultPassword: 'Hidden vault pass Tq6v scan',
  previewText: 'Preview line Kd3w9 of the scan',
};
// Kept by the program on purpose; sent reversed so that only the program's own copy matches.
const CONTROL = 'Control-Marker-Uq7Ye-left-on-purpose';
const ENTRY_NAME = 'Scan Bank';
// The control run: the test build sends the answer of get_entry_notes unsealed, and the scan
// must then find the note inside that whole answer text, or it proves nothing.
const CONTROL_RUN = process.env.VK_MEMORY_SCAN_CONTROL === '1';

await run({
  // The C library overwrites every block it frees, so that what is found is what is still held.
  appOptions: {
    shotPrefix: 'real-app-memory',
    env: { ...ONBOARDING_ENV, MALLOC_PERTURB_: '165', VORNAKITE_TEST_FORMAT_FLAGS: '1', ...(CONTROL_RUN ? { VORNAKITE_TEST_UNSEALED_ANSWER: 'get_entry_notes' } : {}) },
  },
  skipReason: (app) =>
    memoryReadable(app.child.pid) ? null : 'this run may not read the memory of another process (no CAP_SYS_PTRACE)',
  steps: runSteps,
});

async function runSteps(app) {
  const { call, js, until, press, fill, atPath, seen } = app;
  const onboarding = realAppOnboarding({ app, home, PIN, MASTER: SECRETS.master });
  const { picture, pressPad } = onboarding;

  // A command whose arguments the page decodes itself; the answer says only whether it succeeded
  // and, given `expect`, whether the value's JSON text contains that text.
  const hiddenInvoke = (command, args, expect = null) =>
    js(`const args = JSON.parse(vkText(${hiddenText(JSON.stringify(args))}));
        const expected = ${expect === null ? 'null' : `vkText(${hiddenText(expect)})`};
        return await window.__VORNAKITE__.invoke(${JSON.stringify(command)}, args).then(
          (value) => ({ ok: true, contains: expected === null ? null : JSON.stringify(value ?? null).includes(expected) }),
          (error) => ({ ok: false, error: typeof error === 'string' ? error : (error?.code ?? 'failed') }));`);

  for (const [name, body] of onboarding.steps) await step(name, body);

  await step('a later sign-in with the PIN, the picture and the master password', async () => {
    await press('Lock vault', { scope: '.vk-rail' });
    await atPath('/unlock', PATIENCE);
    await seen('main[data-page="unlock"]');
    await pressPad(PIN);
    await press('Unlock');
    await atPath('/', PATIENCE);
    await seen('main[data-page="landing"]');
    await call('queue-dialog', JSON.stringify(picture));
    await press('Sign In');
    await press('Browse');
    await until("return vkButton('Unlock login file') !== null;", true);
    await fill('••••••••', SECRETS.master);
    await press('Unlock login file');
    await atPath('/dashboard', PATIENCE);
    await seen('.vk-rail');
  });

  let entryId = null;
  await step('an entry is stored, and its password and notes are read back', async () => {
    const created = await hiddenInvoke('create_entry', {
      request: {
        name: ENTRY_NAME,
        username: 'scan@example.org',
        password: SECRETS.entryPassword,
        category: 'Login',
        notes: SECRETS.vaultText,
        tags: [],
      },
    });
    assert.equal(created.ok, true, JSON.stringify(created));
    entryId = await js(`const listed = await window.__VORNAKITE__.invoke('get_entries', {});
      const entries = Array.isArray(listed) ? listed : listed.entries;
      return entries.find((e) => e.name === ${JSON.stringify(ENTRY_NAME)})?.id ?? null;`);
    assert.ok(entryId, 'the entry is listed');
    const password = await hiddenInvoke('get_entry_password', { id: entryId }, SECRETS.entryPassword);
    assert.deepEqual(password, { ok: true, contains: true });
    const notes = await hiddenInvoke('get_entry_notes', { id: entryId }, SECRETS.vaultText);
    assert.deepEqual(notes, { ok: true, contains: true });
  });

  await step('a secret is copied to the clipboard', async () => {
    const copied = await hiddenInvoke('copy_sensitive_text', { text: SECRETS.clipboard });
    assert.deepEqual(copied, { ok: true, contains: null });
  });

  await step('an exchange package is made with its passphrase and the master password', async () => {
    const made = await hiddenInvoke('exchange_export_create', {
      passphrase: SECRETS.packagePassphrase,
      currentPassword: SECRETS.master,
    });
    assert.equal(made.ok, true, JSON.stringify(made));
  });

  await step('a hidden vault is made with its password, and a text file in it is previewed', async () => {
    const folder = join(home, 'vaults');
    mkdirSync(folder, { recursive: true });
    const source = join(home, 'scan-note.txt');
    writeFileSync(source, `${SECRETS.previewText}\n`);
    const made = await hiddenInvoke('create_container', {
      request: {
        location: folder,
        filename: 'scan',
        camouflage: 'zip',
        size: 'custom',
        customSizeBytes: 16 * 1024 * 1024,
        password: SECRETS.hiddenVaultPassword,
        enableDecoy: false,
      },
    });
    assert.equal(made.ok, true, JSON.stringify(made));
    const added = await hiddenInvoke('add_to_hidden_vault', { filePath: source });
    assert.equal(added.ok, true, JSON.stringify(added));
    const token = await js(`const opened = await window.__VORNAKITE__.invoke('open_preview', { vaultPath: '/scan-note.txt' });
      return opened.token;`);
    assert.equal(typeof token, 'string');
    const shown = await hiddenInvoke('read_preview_text', { token }, SECRETS.previewText);
    assert.deepEqual(shown, { ok: true, contains: true });
  });

  let webBefore = [];
  await step('the rail\'s lock button locks the vault', async () => {
    // The page's process, and the one that waits for the lock's page while the session is open.
    webBefore = webProcesses(app.child.pid);
    assert.equal(webBefore.length, 2, `web processes before the lock: ${webBefore}`);
    await press('Lock vault', { scope: '.vk-rail' });
    await atPath('/unlock', PATIENCE);
    await until("return await window.__VORNAKITE__.invoke('get_vault_status', {}).then((s) => s.isUnlocked);", false);
  });

  await step('the scan finds the text the program kept on purpose', async () => {
    await call('leak-marker', [...CONTROL].reverse().join(''));
    const { counts } = scanProcessMemory(app.child.pid, { control: CONTROL });
    assert.ok(counts.control.utf8 >= 1 && counts.control.bare >= 1, `control text not found: ${JSON.stringify(counts)}`);
  });

  // The lock ended the web process that showed the session and loaded the locked start in a new
  // one: no secret may be left there in any form.
  await step('after the lock, the new web process holds no secret at all', async () => {
    let web = webProcesses(app.child.pid);
    for (const end = Date.now() + PATIENCE; web.length !== 1 && Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      web = webProcesses(app.child.pid);
    }
    // Only the new one is left: the one of the session is gone (or a zombie without memory).
    assert.equal(web.length, 1, `web processes after the lock: ${web}`);
    assert.notEqual(web[0], webBefore[0], 'the lock kept the web process of the session');
    assert.equal(web[0], webBefore[1], 'the locked start is not in the process that waited');
    const { counts, places, scanned } = scanProcessMemory(web[0], SECRETS);
    console.log(`# web process: scanned ${(scanned / 2 ** 20).toFixed(0)} MiB: ${JSON.stringify(counts)}`);
    for (const place of places) console.log(`#   ${place.text} (${place.kind}) in ${place.region} at ${place.address}: ${place.bytes}`);
    const left = Object.entries(counts).filter(([, c]) => c.utf8 + c.utf16 > 0);
    assert.deepEqual(Object.fromEntries(left), {}, 'copies left in the web process after the lock');
  });

  // Every text between the page and the program crossed the engine sealed, and the keys went with
  // the lock: no secret may be left in any form, whole texts included.
  await step(CONTROL_RUN ? 'after the lock, the answer sent unsealed is found' : 'after the lock, no secret is left anywhere', async () => {
    const { counts, places, scanned } = scanProcessMemory(app.child.pid, SECRETS);
    console.log(`# scanned ${(scanned / 2 ** 20).toFixed(0)} MiB: ${JSON.stringify(counts)}`);
    for (const place of places) console.log(`#   ${place.text} (${place.kind}) in ${place.region} at ${place.address}: ${place.bytes}`);
    if (CONTROL_RUN) {
      assert.ok(counts.vaultText.utf8 > 0, 'the unsealed answer was not found');
      return;
    }
    const left = Object.entries(counts).filter(([, c]) => c.utf8 + c.utf16 > 0);
    assert.deepEqual(Object.fromEntries(left), {}, 'copies left after the lock');
  });
}
