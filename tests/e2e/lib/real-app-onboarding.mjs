// The first start of the real test-build program (lib/real-app.mjs) up to an open vault: set-up
// with the chip as trust root and a PIN, a new login picture enrolled with the stand-in maker
// server, the twelve words typed back and the backup-file step, ending on "/dashboard".
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { noisePng } from './png.mjs';

// The program's own calls to the back end, answered as {ok, value} or {ok: false, error}.
export function invokeIn(app) {
  return (command, args = {}) =>
    app.js(`return await window.__VORNAKITE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(
          (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));`);
}

// Runs the first start in `app` (started with its home at `home`, with the stand-in maker server's
// net.json below it); the login picture and the backup file are written into `home`.
export async function onboardRealApp(app, { home, PIN, MASTER }) {
  const { call, js, until, press, fill, atPath, seen, showsText } = app;
  const invoke = invokeIn(app);
  const picture = join(home, 'login.png');
  writeFileSync(picture, noisePng(2100, 2100));

  await showsText('Choose your language');
  await press('English', { scope: 'document' });
  await seen('main[data-page="setup"]');
  await press('Next');
  await until("return document.querySelector('main h2')?.textContent;", 'Create PIN');
  for (const digit of PIN) await press(digit);
  await press('Next');
  await until("return document.querySelector('main h2')?.textContent;", 'Confirm PIN');
  for (const digit of PIN) await press(digit);
  await press('Set PIN');
  await atPath('/', 120_000);
  await seen('main[data-page="landing"]');

  await call('queue-dialog', JSON.stringify(picture));
  await press('Create');
  await press('Browse');
  await showsText('login.png');
  await fill('Minimum 8 characters', MASTER);
  await fill('Repeat password', MASTER);
  await press('Create Login File');
  await seen('[data-testid="creation-panel"]');
  await until(`return vkButton("Let's go", 'dialog') !== null;`, true, 150_000);

  await press("Let's go", { scope: 'dialog' });
  await seen('[data-testid="phrase-cells"]', 30_000);
  const words = await js(`return [...document.querySelectorAll('[data-testid="phrase-cells"] .vk-phrase-cell > span:last-child')]
    .map((cell) => cell.textContent.trim());`);
  assert.equal(words.length, 12, JSON.stringify(words));
  await until(`const box = [...document.querySelectorAll('[role="dialog"] label')]
      .find((l) => l.textContent.includes('I have written the phrase down securely'))?.querySelector('input');
    if (!box) return false; if (!box.checked) box.click(); return box.checked;`, true);
  await press('Continue', { scope: 'dialog' });
  await until(`return document.querySelectorAll('[role="dialog"] input[aria-label^="Word "]').length;`, 4);
  const slots = await js(`return [...document.querySelectorAll('[role="dialog"] input[aria-label^="Word "]')]
    .map((i) => Number(i.getAttribute('aria-label').slice(5)));`);
  for (const n of slots) await fill(`Word ${n}`, words[n - 1], { scope: 'dialog' });
  await press('Confirm', { scope: 'dialog' });
  await seen('[data-testid="rescue-file"]', 60_000);

  const backup = join(home, 'VornaKite-Backup.vornakite-backup');
  await call('queue-dialog', JSON.stringify(backup));
  await press('Choose place …', { scope: 'dialog' });
  await showsText(backup);
  await press('Write and check', { scope: 'dialog' });
  await until("return vkButton('Continue', 'dialog') !== null;", true, 60_000);
  assert.ok(existsSync(backup), 'the backup file was written');
  await press('Continue', { scope: 'dialog' });
  await press('Later in the dashboard', { scope: 'dialog' });
  await atPath('/dashboard');
  await seen('.vk-rail');
  const status = await invoke('get_vault_status');
  assert.equal(status.value?.isUnlocked, true, JSON.stringify(status));
}
