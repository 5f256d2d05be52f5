import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  cachedInvoke,
  forgetCachedReads,
  getEntries,
  getSettings,
  listHardwareKeys,
  lockApp,
  removeHardwareKey,
  setAutoLockTimeout,
} from '../src/api';
import { deferred, Failure, installFakeShell } from './fakeShell';

beforeEach(() => forgetCachedReads(true));
afterEach(() => vi.useRealTimers());

describe('read cache', () => {
  it('joins identical calls that overlap and hands both callers the same answer', async () => {
    const answer = deferred();
    const shell = installFakeShell({ get_entries: () => answer.promise });
    const first = getEntries();
    const second = getEntries();
    answer.resolve([{ id: 'a' }]);
    const [a, b] = await Promise.all([first, second]);
    expect(shell.callsOf('get_entries')).toHaveLength(1);
    expect(a).toEqual([{ id: 'a' }]);
    expect(b).toBe(a);
  });

  it.each([
    ['create_entry', { request: { name: 'x' } }, 2],
    ['get_entry', { id: '1' }, 2],
    ['get_locale_pref', undefined, 2],
    ['get_vault_status', undefined, 1],
    ['report_user_activity', undefined, 1],
    ['resolve_route', { path: '/dashboard' }, 1],
  ])('get_entries, then %s, then get_entries calls the back end for the list as often as it must', async (between, args, expected) => {
    const shell = installFakeShell({
      get_entries: () => [],
      [between]: () => ({}),
    });
    await getEntries();
    await cachedInvoke(between, args);
    await getEntries();
    expect(shell.callsOf('get_entries')).toHaveLength(expected);
  });

  it('answers from the cache for 59 s and asks again from 60 s on', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    let n = 0;
    const shell = installFakeShell({ get_entries: () => ++n, get_vault_status: () => ({}) });
    expect(await getEntries()).toBe(1);
    vi.setSystemTime(1_000_000 + 59_000);
    await cachedInvoke('get_vault_status');
    expect(await getEntries()).toBe(1);
    vi.setSystemTime(1_000_000 + 60_000);
    expect(await getEntries()).toBe(2);
    expect(shell.callsOf('get_entries')).toHaveLength(2);
  });

  it('keeps security-key reads across soft resets and drops them on hard ones', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(0);
    const shell = installFakeShell({
      list_hardware_keys: () => [],
      update_entry: () => null,
      set_locale_pref: () => null,
      remove_hardware_key: () => null,
      lock_app: () => null,
    });
    await listHardwareKeys();
    await cachedInvoke('update_entry', { request: {} });
    await cachedInvoke('set_locale_pref', { locale: 'de' });
    vi.setSystemTime(24 * 3600 * 1000);
    await listHardwareKeys();
    expect(shell.callsOf('list_hardware_keys')).toHaveLength(1);

    const hardResets: [string, () => Promise<unknown>][] = [
      ['remove_hardware_key', () => removeHardwareKey('k1')],
      ['lock_app', () => lockApp()],
      ['frame reset', async () => forgetCachedReads(true)],
    ];
    for (const [, reset] of hardResets) {
      const before = shell.callsOf('list_hardware_keys').length;
      await reset();
      await listHardwareKeys();
      await listHardwareKeys();
      expect(shell.callsOf('list_hardware_keys')).toHaveLength(before + 1);
    }
  });

  it('delivers a read that was running during a change but does not keep it', async () => {
    const old = deferred();
    let answers = [old.promise, Promise.resolve({ autoLock: 5 })];
    const shell = installFakeShell({
      get_settings: () => answers.shift(),
      set_auto_lock_timeout: () => null,
    });
    const running = getSettings();
    await setAutoLockTimeout(5);
    old.resolve({ autoLock: 15 });
    expect(await running).toEqual({ autoLock: 15 });
    expect(await getSettings()).toEqual({ autoLock: 5 });
    expect(shell.callsOf('get_settings')).toHaveLength(2);
    answers = [];
  });

  it('never keeps a failure: the next identical call goes to the back end again', async () => {
    let fail = true;
    const shell = installFakeShell({
      get_settings: () => {
        if (fail) throw new Failure('VAULT_LOCKED', 'Vault is locked');
        return { ok: 1 };
      },
    });
    await expect(getSettings()).rejects.toEqual({ code: 'VAULT_LOCKED', message: 'Vault is locked' });
    fail = false;
    expect(await getSettings()).toEqual({ ok: 1 });
    expect(shell.callsOf('get_settings')).toHaveLength(2);
  });

  it('empties the cache after a failed lock_app as well', async () => {
    const shell = installFakeShell({
      get_session_info: () => ({}),
      list_hardware_keys: () => [],
      lock_app: () => {
        throw new Failure('INTERNAL', 'lock failed');
      },
    });
    await cachedInvoke('get_session_info');
    await listHardwareKeys();
    await expect(lockApp()).rejects.toBeTruthy();
    await cachedInvoke('get_session_info');
    await listHardwareKeys();
    expect(shell.callsOf('get_session_info')).toHaveLength(2);
    expect(shell.callsOf('list_hardware_keys')).toHaveLength(2);
  });

  it('does not let a sticky read that was in flight during lock_app fill the cache afterwards', async () => {
    const slow = deferred();
    let answers: unknown[] = [slow.promise, ['fresh']];
    const shell = installFakeShell({ list_hardware_keys: () => answers.shift(), lock_app: () => null });
    const running = listHardwareKeys();
    await lockApp();
    slow.resolve(['stale']);
    expect(await running).toEqual(['stale']);
    expect(await listHardwareKeys()).toEqual(['fresh']);
    expect(shell.callsOf('list_hardware_keys')).toHaveLength(2);
    answers = [];
  });

  it('keys entries by the argument object, so different arguments are separate reads', async () => {
    const shell = installFakeShell({ get_entries: (a) => a ?? 'none' });
    await cachedInvoke('get_entries');
    await cachedInvoke('get_entries', { folder: 'a' });
    await cachedInvoke('get_entries', { folder: 'a' });
    expect(shell.calls).toEqual([
      { command: 'get_entries', args: undefined },
      { command: 'get_entries', args: { folder: 'a' } },
    ]);
  });
});
