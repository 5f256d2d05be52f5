import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { DevicesPage, formatSessionStart } from '../src/pages/devices/DevicesPage';
import { activityBuckets, relativeTime, securityPercent, securityScore, startedAtMs, toOverviewEntries } from '../src/pages/overview/logic';
import { OverviewPage } from '../src/pages/overview/OverviewPage';
import { SecurityPage } from '../src/pages/security/SecurityPage';
import { type CommandHandler, installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);

beforeEach(() => {
  freshPageState();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const toastTitles = () => getToastState().toasts.filter((t) => t.open).map((t) => String(t.title));
const KEYS = { justNow: 'now', minutes: 'min', hours: 'hr', days: 'day' };
const login = (id: string, strength: string, extra: Record<string, unknown> = {}) => ({
  id, name: id, username: 'me', url: `https://${id}.example`, entryType: 'login', strength, lastUsed: '', updatedAt: '', createdAt: '', ...extra,
});

describe('overview figures', () => {
  it('reads a session start in seconds or milliseconds alike', () => {
    const ms = NOW - 5 * 60_000;
    expect(startedAtMs(ms / 1000)).toBe(ms);
    expect(startedAtMs(ms)).toBe(ms);
    expect(relativeTime(startedAtMs(ms / 1000)!, NOW, KEYS)).toEqual(relativeTime(startedAtMs(ms)!, NOW, KEYS));
    expect(formatSessionStart(ms / 1000, 'en')).toBe(formatSessionStart(ms, 'en'));
    expect(startedAtMs('x')).toBeNull();
  });

  it.each([
    [30_000, 'now', undefined],
    [5 * 60_000, 'min', { n: 5 }],
    [3 * 3_600_000, 'hr', { n: 3 }],
    [86_400_000, 'day', { n: 1, suffix: '' }],
    [3 * 86_400_000, 'day', { n: 3, suffix: 's' }],
    [-60_000, 'now', undefined],
  ])('%s ms ago is %s', (ago, key, params) => {
    expect(relativeTime(NOW - ago, NOW, KEYS)).toEqual(params ? { key, params } : { key });
  });

  it('uses the German plural ending', () => {
    expect(relativeTime(NOW - 2 * 86_400_000, NOW, KEYS, 'de').params).toEqual({ n: 2, suffix: 'en' });
  });

  it('rates the vault and shows no security share when nothing is rated', () => {
    const none = toOverviewEntries([login('a', 'none'), login('b', 'none')]);
    expect(securityPercent(none)).toBeNull();
    const score = securityScore(none, [], { rated: 4, reused: 1 });
    expect(score).toEqual({ strength: 100, coverage: 0, unique: 75, total: 58 });
    const mixed = toOverviewEntries([login('a', 'strong'), login('b', 'weak'), login('c', 'medium'), login('d', 'none')]);
    expect(securityPercent(mixed)).toBe(33);
    expect(securityScore([], [], null)).toBeNull();
    expect(securityScore(mixed, [{ name: 'x', domain: 'a.example' }], null)).toMatchObject({ coverage: 25, unique: 100 });
  });

  it.each(['UTC', 'America/Los_Angeles', 'Asia/Tokyo', 'Pacific/Kiritimati'])('counts a change at 00:30 local time on that day in %s', (zone) => {
    const before = process.env.TZ;
    process.env.TZ = zone;
    try {
      const now = new Date(2026, 5, 10, 15, 0);
      const at = new Date(2026, 5, 8, 0, 30).toISOString();
      const early = new Date(2026, 5, 3, 23, 59).toISOString();
      const { buckets, total } = activityBuckets([{ updatedAt: at }, { updatedAt: early }, { createdAt: 'bad' }], [{ createdAt: at }], now, 'en');
      expect(total).toBe(2);
      expect(buckets.map((b) => b.value)).toEqual([0, 0, 0, 0, 2, 0, 0]);
      expect(buckets[4].height).toBe(100);
      expect(buckets[0].height).toBe(6);
    } finally {
      process.env.TZ = before;
    }
  });
});

function overviewShell(audit: { failedAttemptsSinceLastLogin: number; manipulationDetected?: boolean }, extra: Record<string, CommandHandler> = {}) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_entries: () => [login('a', 'strong'), login('b', 'weak'), { ...login('n', 'none'), entryType: 'note' }],
    list_totp_entries: () => [{ id: 't', name: 'me', issuer: 'A', domain: 'a.example', createdAt: '' }],
    // After a successful sign-in the lockout record starts again from none; the audit holds the count.
    get_lockout_status: () => ({ isLocked: false, remainingSeconds: 0, failedAttempts: 0 }),
    get_settings: () => ({ requireHardwareKeyForLogin: true }),
    get_session_info: () => ({ startedAt: (NOW - 2 * 3_600_000) / 1000, hardwareKeyUsed: true }),
    get_security_audit: () => ({ ...audit }),
    clear_security_audit: () => {
      audit.failedAttemptsSinceLastLogin = 0;
      audit.manipulationDetected = false;
      return null;
    },
    automatic_backup_health: () => ({ enabled: true, healthy: true }),
    take_update_notice: () => false,
    ...extra,
  });
}

describe('overview page', () => {
  it('shows counters and threat rows', async () => {
    overviewShell({ failedAttemptsSinceLastLogin: 3 });
    mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(within(screen.getByTestId('counter-stats.passwords')).getByText('2')).toBeTruthy();
    expect(within(screen.getByTestId('counter-stats.totp_accounts')).getByText('1')).toBeTruthy();
    expect(within(screen.getByTestId('counter-stats.security')).getByText('50%')).toBeTruthy();
    const rows = screen.getAllByTestId('threat-row').map((r) => r.textContent);
    expect(rows[0]).toContain('3 failed login attempt(s) since last reset.');
    expect(rows[1]).toContain('Additional login factors active');
    expect(rows[2]).toContain('confirmed with hardware factor');
    expect(rows[2]).toContain('2 hr ago');
  });

  it('tells of failed attempts once and clears the audit', async () => {
    const audit = { failedAttemptsSinceLastLogin: 3 };
    const fake = overviewShell(audit);
    const first = mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(toastTitles()).toContain('Since your last login, there were 3 failed attempts.');
    expect(fake.callsOf('clear_security_audit')).toHaveLength(1);
    first.unmount();
    resetToastsForTest();
    mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(toastTitles().some((t) => t.includes('failed attempt'))).toBe(false);
  });

  it('tells one count of failed attempts in the notice, the threat monitor and the security page', async () => {
    const audit = { failedAttemptsSinceLastLogin: 4 };
    const fake = overviewShell(audit, {
      check_hardware_security: () => ({ providerName: 'TPM 2.0' }),
      get_filevault_status: () => ({ supported: false, enabled: false }),
      get_password_reuse_summary: () => ({ rated: 0, reused: 0 }),
    });
    const overview = mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(toastTitles()).toContain('Since your last login, there were 4 failed attempts.');
    expect(fake.callsOf('clear_security_audit')).toHaveLength(1);
    expect(screen.getAllByTestId('threat-row')[0].textContent).toContain('4 failed login attempt(s) since last reset.');
    overview.unmount();

    // The audit record is empty now; the session still knows its count.
    mountPage('/dashboard/sicherheit', <SecurityPage />);
    await advance();
    expect(screen.getByText('4 failed attempts since your last sign-in')).toBeTruthy();
    expect(screen.getAllByTestId('threat-row')[0].textContent).toContain('4 failed login attempt(s) since last reset.');
  });

  it('uses the singular, the manipulation warning and the backup health notice', async () => {
    overviewShell({ failedAttemptsSinceLastLogin: 1 }, {
      automatic_backup_health: () => ({ enabled: true, healthy: false, problem: 'BACKUP_COVER_MISSING' }),
      take_update_notice: () => '1.9.4',
    });
    mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(toastTitles()).toContain('Since your last login, there was 1 failed attempt.');
    const health = getToastState().toasts.find((t) => String(t.title) === 'Your backup needs attention');
    expect(health?.confirmLabel).toBe('Got it');
    expect(health?.duration).toBe(Infinity);
    expect(screen.getByTestId('update-card')).toBeTruthy();
    fireEvent.click(within(screen.getByTestId('update-card')).getByText('Got it'));
    expect(screen.queryByTestId('update-card')).toBeNull();
    resetToastsForTest();
    overviewShell({ failedAttemptsSinceLastLogin: 2, manipulationDetected: true });
    mountPage('/dashboard', <OverviewPage />);
    await advance();
    expect(toastTitles()).toEqual(['Security warning: A manipulation attempt was detected!']);
    expect(screen.queryByTestId('update-card')).toBeNull();
  });

  it('shows a 2FA copy button only for a unique pairing', async () => {
    const fake = overviewShell({ failedAttemptsSinceLastLogin: 0 }, {
      list_totp_entries: () => [
        { id: 't1', name: 'me', issuer: 'A', domain: 'a.example' },
        { id: 't2', name: 'other', issuer: 'A', domain: 'www.a.example' },
      ],
      get_totp_code: () => ({ code: '123 456' }),
      copy_sensitive_text: () => null,
    });
    mountPage('/dashboard', <OverviewPage />);
    await advance();
    const row = screen.getByTestId('credential-a');
    fireEvent.click(within(row).getByLabelText('Copy 2FA code'));
    await advance();
    expect(fake.callsOf('get_totp_code')).toEqual([{ id: 't1' }]);
    expect(fake.callsOf('copy_sensitive_text')).toEqual([{ text: '123456' }]);
    expect(within(screen.getByTestId('credential-b')).queryByLabelText('Copy 2FA code')).toBeNull();
  });
});

describe('security page', () => {
  it('hides the disk card without support and refreshes the sticky reads', async () => {
    let provider = 'TPM 2.0';
    const fake = installFakeShell({
      get_locale_pref: () => 'en',
      get_lockout_status: () => ({ isLocked: false, failedAttempts: 0 }),
      get_security_audit: () => ({ failedAttemptsSinceLastLogin: 2, manipulationDetected: false }),
      check_hardware_security: () => ({ providerName: provider }),
      get_filevault_status: () => ({ supported: false, enabled: false }),
      get_settings: () => ({}),
      get_session_info: () => null,
      get_entries: () => [],
      list_totp_entries: () => [],
      get_password_reuse_summary: () => ({ rated: 0, reused: 0 }),
    });
    mountPage('/dashboard/sicherheit', <SecurityPage />);
    await advance();
    expect(screen.getByText('2 failed attempts since your last sign-in')).toBeTruthy();
    expect(screen.getByText('Security chip in this device: TPM 2.0')).toBeTruthy();
    expect(screen.queryByTestId('disk-card')).toBeNull();
    provider = 'Other chip';
    fireEvent.click(screen.getByText('Refresh'));
    await advance();
    expect(screen.getByText('Security chip in this device: Other chip')).toBeTruthy();
    expect(fake.callsOf('get_lockout_status').length).toBeGreaterThanOrEqual(2);
  });

  it('offers to turn disk encryption on', async () => {
    const fake = installFakeShell({
      get_locale_pref: () => 'en',
      get_filevault_status: () => ({ supported: true, enabled: false }),
      open_filevault_settings: () => null,
    });
    mountPage('/dashboard/sicherheit', <SecurityPage />);
    await advance();
    expect(screen.getByText('Your disk is not encrypted')).toBeTruthy();
    expect(screen.getByText('Lockout currently not active')).toBeTruthy();
    expect(screen.getByText('Security chip in this device')).toBeTruthy();
    fireEvent.click(screen.getByText('Turn encryption on'));
    await advance();
    expect(fake.callsOf('open_filevault_settings')).toHaveLength(1);
  });
});

describe('devices page', () => {
  it('counts registered and connected keys and shows the provider counter', async () => {
    installFakeShell({
      get_locale_pref: () => 'en',
      get_session_info: () => ({ startedAt: NOW, hardwareKeyUsed: false }),
      check_hardware_security: () => ({ providerName: 'TPM 2.0', counterValue: 7 }),
      list_hardware_keys: () => [
        { id: 'k1', name: 'Soft key', registered: true, connected: false, keyType: 'fido2' },
        { id: 'k2', name: 'Stray', registered: false, connected: true, keyType: 'fido2' },
      ],
      is_hardware_key_connected: () => false,
    });
    mountPage('/dashboard/geraete', <DevicesPage />);
    await advance();
    expect(within(screen.getByTestId('tile-keys')).getByText('1')).toBeTruthy();
    expect(within(screen.getByTestId('tile-keys')).getByText('1 currently connected')).toBeTruthy();
    expect(within(screen.getByTestId('tile-provider')).getByText('Counter: 7')).toBeTruthy();
    expect(within(screen.getByTestId('hw-keys')).getByText('Soft key')).toBeTruthy();
    expect(within(screen.getByTestId('hw-keys')).queryByText('Stray')).toBeNull();
    expect(screen.getByText('-')).toBeTruthy();
  });

  it('shows the current chip counter and keys after Refresh', async () => {
    let counter = 7;
    let keys = [{ id: 'k1', name: 'Soft key', registered: true, connected: false, keyType: 'fido2' }];
    installFakeShell({
      get_locale_pref: () => 'en',
      get_session_info: () => null,
      check_hardware_security: () => ({ providerName: 'TPM 2.0', counterValue: counter }),
      list_hardware_keys: () => keys,
      is_hardware_key_connected: () => false,
    });
    mountPage('/dashboard/geraete', <DevicesPage />);
    await advance();
    expect(within(screen.getByTestId('tile-provider')).getByText('Counter: 7')).toBeTruthy();
    counter = 8;
    keys = [...keys, { id: 'k2', name: 'Second key', registered: true, connected: true, keyType: 'fido2' }];
    fireEvent.click(screen.getByText('Refresh'));
    await advance();
    expect(within(screen.getByTestId('tile-provider')).getByText('Counter: 8')).toBeTruthy();
    expect(within(screen.getByTestId('hw-keys')).getByText('Second key')).toBeTruthy();
  });

  it('shows "Not detected" and "-" without a provider', async () => {
    installFakeShell({ get_locale_pref: () => 'en' });
    mountPage('/dashboard/geraete', <DevicesPage />);
    await advance();
    expect(within(screen.getByTestId('tile-provider')).getByText('Not detected')).toBeTruthy();
    expect(within(screen.getByTestId('tile-provider')).getByText('Counter: -')).toBeTruthy();
    expect(screen.getByText('No session data available.')).toBeTruthy();
  });
});
