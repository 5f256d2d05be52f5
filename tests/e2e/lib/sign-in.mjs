// The steps of a later sign-in that the browser journeys share: the lock, the PIN pad, the
// picture with the master password, the software key's silence, and the twelve words in place of
// the key.
import assert from 'node:assert/strict';
import { post } from './harness-process.mjs';
import { PATIENCE } from './patience.mjs';

export function signInSteps({ page, main, base, atPath, pressPad, picture, PIN, MASTER }) {
  const steps = {
    // Locks as the idle timer does and waits for the PIN pad.
    lockByCommand: async () => {
      const locked = await post(base, '/__vk/invoke/lock_app', {});
      assert.equal(locked.ok, true, JSON.stringify(locked));
      await post(base, '/__vk/test/emit', { event: 'app-locked', payload: 'auto_lock' });
      await atPath('/unlock');
      await page.locator('main[data-page="unlock"]').waitFor({ timeout: PATIENCE });
    },
    // The right PIN on the pad, through "/unlocking", to the start page.
    pinToStart: async () => {
      await pressPad(PIN);
      await main.getByRole('button', { name: 'Unlock' }).click();
      await atPath('/unlocking');
      await atPath('/', PATIENCE);
      await page.locator('main[data-page="landing"]').waitFor({ timeout: PATIENCE });
    },
    // Picks the login picture on the sign-in tab and sends the password.
    signIn: async (password = MASTER) => {
      await post(base, '/__vk/test/dialog', picture);
      await main.getByRole('tab', { name: 'Sign In' }).click();
      await main.getByRole('button', { name: 'Browse' }).click();
      await main.getByRole('button', { name: 'Unlock login file' }).waitFor({ timeout: PATIENCE });
      await main.getByPlaceholder('••••••••').fill(password);
      await main.getByRole('button', { name: 'Unlock login file' }).click();
    },
    // After a wrong password the start page still holds the picture: only the password again.
    signInAgain: async (password = MASTER) => {
      await main.getByText('login.png').waitFor({ timeout: PATIENCE });
      await main.getByPlaceholder('••••••••').fill(password);
      await main.getByRole('button', { name: 'Unlock login file' }).click();
    },
    // The software key stops answering requests that need a touch (or answers again); a request
    // that finds it silent fails once the client's device timeout (30 s) has passed.
    softKey: async ({ silent }) => {
      const set = await post(base, '/__vk/test/soft-key', { silent });
      assert.equal(set.ok, true, JSON.stringify(set));
    },
    // A sealed sign-in on "/unlocking" that waits for the touch of the key.
    awaitTouch: async () => {
      await atPath('/unlocking', PATIENCE);
      await page.getByTestId('unlocking-title').filter({ hasText: 'Hardware Confirmation' }).waitFor({ timeout: PATIENCE });
    },
    // The words typed slot by slot into the twelve-word grid, in order.
    fillWordGrid: async (scope, words) => {
      assert.equal(words.length, 12, JSON.stringify(words));
      for (let n = 1; n <= 12; n++) await scope.getByRole('textbox', { name: `Word ${n}`, exact: true }).fill(words[n - 1]);
    },
    // Moves to a path inside the interface as its own links do, so that what the pages keep in
    // memory (the pending sign-in) stays; a document load would start afresh.
    goInApp: async (path) => {
      await page.evaluate((to) => {
        history.pushState(null, '', to);
        dispatchEvent(new PopStateEvent('popstate'));
      }, path);
    },
    // Fails when the page leaves `path` within `ms`: the longest redirect the sign-in pages set is
    // 2.5 s, so a late answer that would move the user shows within that time.
    staysAt: async (path, ms = 3000) => {
      const left = await page
        .waitForURL((url) => url.pathname !== path, { timeout: ms })
        .then(() => true)
        .catch((error) => {
          if (error?.name === 'TimeoutError') return false;
          throw error;
        });
      assert.equal(left, false, `the page left ${path} for ${new URL(page.url()).pathname}`);
    },
  };
  return steps;
}

// The answers the page received for one command, in order of arrival: {ok, value | error}.
export function watchAnswers(page, command) {
  const answers = [];
  const waiters = [];
  const suffix = `/__vk/invoke/${command}`;
  page.on('response', async (response) => {
    if (!new URL(response.url()).pathname.endsWith(suffix)) return;
    const body = await response.json().catch(() => ({ ok: false, error: 'unreadable answer' }));
    answers.push(body);
    for (const w of waiters.splice(0)) {
      if (answers.length >= w.count) w.resolve();
      else waiters.push(w);
    }
  });
  return {
    answers,
    // Resolves once `count` answers have arrived.
    until: (count, timeout) =>
      new Promise((resolve, reject) => {
        if (answers.length >= count) return resolve();
        const timer = setTimeout(() => reject(new Error(`${command}: ${answers.length} of ${count} answers after ${timeout} ms`)), timeout);
        waiters.push({ count, resolve: () => (clearTimeout(timer), resolve()) });
      }),
  };
}
