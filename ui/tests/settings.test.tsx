import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { TranslationProvider } from '../src/i18n';
import { contactUrl, formatCheckedTime, keyIdSuffix, strictSwitchShown, toSettings, updateLine } from '../src/pages/settings/logic';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { type CommandHandler, deferred, Failure, installFakeShell } from './fakeShell';
import { freshPageState } from './pageRig';

const settle = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

function mount() {
  return render(
    <MemoryRouter initialEntries={['/dashboard/settings']}>
      <TranslationProvider>
        <Routes>
          <Route path="/dashboard/settings" element={<SettingsPage />} />
        </Routes>
      </TranslationProvider>
    </MemoryRouter>,
  );
}

const KEY = { id: '0123456789abcdef', name: 'Desk key', keyType: 'FIDO2', connected: true, registered: true, sealed: false };

function shell(settings: object, extra: Record<string, CommandHandler> = {}) {
  return installFakeShell({
    get_settings: () => settings,
    list_hardware_keys: () => [KEY],
    set_auto_lock_timeout: () => null,
    set_clipboard_clear: () => null,
    ...extra,
  });
}

const toasts = () => getToastState().toasts.map((t) => [t.variant, t.title]);

describe('settings rules', () => {
  it('shows the id part only for registered keys with an id', () => {
    expect(keyIdSuffix({ id: '0123456789abcdef', registered: true })).toBe(' • ID: 01234567...');
    expect(keyIdSuffix({ id: '0123456789abcdef', registered: false })).toBe('');
    expect(keyIdSuffix({ id: '', registered: true })).toBe('');
  });

  it('keeps the strict switch off and disabled whatever is stored', () => {
    const values = toSettings({ strictHostMatching: true })!;
    expect(strictSwitchShown(values)).toEqual({ checked: false, disabled: true });
    expect(strictSwitchShown(values, true)).toEqual({ checked: true, disabled: false });
  });

  it.each([
    [{ status: 'UpToDate' }, { key: 'update.up_to_date' }],
    [{ status: 'Available', version: '2.0.0' }, { key: 'update.available', params: { version: '2.0.0' } }],
    [{ status: 'Available' }, { key: 'update.available', params: { version: '' } }],
    [{ status: 'Error', message: 'Server unreachable.' }, { key: 'update.error_connection' }],
    [{ status: 'Error', message: 'Update service not available.' }, { key: 'update.error_service' }],
    [{ status: 'Error', message: 'Update verification failed.' }, { key: 'update.error_verification' }],
    [{ status: 'Error', message: 'Disk full' }, { text: 'Disk full' }],
    [{ status: 'Error' }, { key: 'update.error' }],
  ] as const)('maps the update answer %j', (answer, line) => {
    expect(updateLine(answer)).toEqual(line);
  });

  it('writes the check time with two-digit hours and minutes', () => {
    const at = new Date(2026, 0, 2, 9, 5);
    expect(formatCheckedTime(at, 'de')).toBe('09:05');
    expect(formatCheckedTime(at, 'en')).toMatch(/^09:05\s?AM$/);
  });

  it('picks the contact path by language', () => {
    expect(contactUrl('de', 'https://maker.example/')).toBe('https://maker.example/de/kontakt');
    expect(contactUrl('en', 'https://maker.example')).toBe('https://maker.example/en/contact');
  });
});

describe('settings page', () => {
  it('highlights no pill for 20 minutes and highlights a choice only after it is confirmed', async () => {
    const pending = deferred();
    const fake = shell({ autoLockMinutes: 20, clearClipboard: false, clipboardClearSeconds: 45 }, { set_auto_lock_timeout: () => pending.promise });
    mount();
    await settle();
    const pills = within(screen.getByTestId('auto-lock-choices')).getAllByRole('button');
    expect(pills.map((p) => p.textContent)).toEqual(['1 min', '5 min', '10 min', '15 min', '30 min', '60 min']);
    expect(pills.filter((p) => p.getAttribute('aria-pressed') === 'true')).toEqual([]);
    fireEvent.click(screen.getByText('15 min'));
    await settle();
    expect(fake.callsOf('set_auto_lock_timeout')).toEqual([{ minutes: 15 }]);
    expect(screen.getByText('15 min').getAttribute('aria-pressed')).toBe('false');
    pending.resolve(null);
    await settle();
    expect(screen.getByText('15 min').getAttribute('aria-pressed')).toBe('true');
    expect(toasts()).toContainEqual(['success', 'Auto-lock saved']);
  });

  it('leaves the choice unchanged when the back end refuses it', async () => {
    shell({ autoLockMinutes: 5 }, { set_auto_lock_timeout: () => Promise.reject(new Failure('X', '')) });
    mount();
    await settle();
    fireEvent.click(screen.getByText('30 min'));
    await settle();
    expect(screen.getByText('5 min').getAttribute('aria-pressed')).toBe('true');
    expect(toasts()).toContainEqual(['destructive', 'Auto-lock could not be saved']);
  });

  it('sends a delay of 30 seconds when the settings hold none', async () => {
    const fake = shell({ autoLockMinutes: 5, clearClipboard: true });
    mount();
    await settle();
    fireEvent.click(screen.getByLabelText('Clear clipboard automatically'));
    await settle();
    expect(fake.callsOf('set_clipboard_clear')).toEqual([{ enabled: false, delaySeconds: 30 }]);
    expect(screen.getByLabelText<HTMLInputElement>('Clear clipboard automatically').checked).toBe(false);
  });

  it('never calls the strict host matching command while the feature is off', async () => {
    const fake = shell({ autoLockMinutes: 5, strictHostMatching: true }, { set_strict_host_matching: () => null });
    mount();
    await settle();
    const strict = screen.getByLabelText<HTMLInputElement>(/Strict host matching/);
    expect(strict.checked).toBe(false);
    expect(strict.disabled).toBe(true);
    fireEvent.click(strict);
    await settle();
    expect(fake.callsOf('set_strict_host_matching')).toEqual([]);
    expect(screen.getByText('Coming Soon')).toBeTruthy();
  });

  it('shows the seal section with the words state between the language card and the key list', async () => {
    const fake = shell({ autoLockMinutes: 5, clearClipboard: true, clipboardClearSeconds: 30 }, { get_recovery_status: () => ({ phraseConfigured: true }) });
    mount();
    await settle();
    const seal = screen.getByTestId('seal-section');
    expect(fake.callsOf('get_recovery_status')).toHaveLength(1);
    expect(within(seal).queryByText('Save your recovery phrase first')).toBeNull();
    expect((within(seal).getAllByRole('button')[1] as HTMLButtonElement).disabled).toBe(false);
    const deutsch = screen.getByText('Deutsch');
    const list = screen.getByTestId('hardware-key-list');
    expect(deutsch.compareDocumentPosition(seal) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(seal.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('shows the error box and no settings when loading fails, but keeps language, update and About', async () => {
    shell({}, { get_settings: () => Promise.reject(new Failure('X', '')) });
    mount();
    await settle();
    expect(screen.getByText('Settings could not be loaded')).toBeTruthy();
    expect(screen.getByText('No settings data available.')).toBeTruthy();
    expect(screen.queryByTestId('auto-lock-choices')).toBeNull();
    expect(screen.queryByTestId('seal-section')).toBeNull();
    expect(screen.getByText('Deutsch')).toBeTruthy();
    expect(screen.getByText('Check for updates')).toBeTruthy();
    expect(screen.getByText('About VornaKite')).toBeTruthy();
  });

  it('lists keys with the id part, removes without confirmation and shows a failure under the list', async () => {
    let keys = [KEY, { id: '', name: 'Stranger', keyType: 'FIDO2', connected: true, registered: false, sealed: false }];
    const fake = shell(
      { autoLockMinutes: 5 },
      {
        list_hardware_keys: () => keys,
        remove_hardware_key: () => {
          keys = keys.slice(1);
          return null;
        },
      },
    );
    mount();
    await settle();
    const rows = screen.getAllByTestId('hardware-key');
    expect(rows[0].textContent).toContain('FIDO2 Connected • ID: 01234567...');
    expect(within(rows[0]).getByText('Registered')).toBeTruthy();
    expect(within(rows[1]).getByText('Not registered')).toBeTruthy();
    expect(within(rows[1]).queryByText('Remove key')).toBeNull();
    fireEvent.click(within(rows[0]).getByText('Remove key'));
    await settle();
    expect(fake.callsOf('remove_hardware_key')).toEqual([{ keyId: '0123456789abcdef' }]);
    expect(screen.getAllByTestId('hardware-key')).toHaveLength(1);
    expect(toasts()).toContainEqual(['success', 'Hardware key removed.']);

    keys = [KEY];
    fake.handlers.remove_hardware_key = () => Promise.reject(new Failure('X', ''));
    fireEvent.click(screen.getByText('Refresh list'));
    await settle();
    fireEvent.click(screen.getByText('Remove key'));
    await settle();
    expect(screen.getAllByTestId('hardware-key')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe('Removal failed.');
  });

  it('reads the key list afresh on refresh, not from the kept answer', async () => {
    let keys: object[] = [];
    const fake = shell({ autoLockMinutes: 5 }, { list_hardware_keys: () => keys });
    mount();
    await settle();
    expect(screen.getByText('No hardware key connected or registered.')).toBeTruthy();
    keys = [KEY];
    fireEvent.click(screen.getByText('Refresh list'));
    await settle();
    expect(fake.callsOf('list_hardware_keys').length).toBeGreaterThanOrEqual(2);
    expect(screen.getAllByTestId('hardware-key')).toHaveLength(1);
  });

  it('shows the connection text without a notice, and the notice for a thrown failure', async () => {
    vi.setSystemTime(new Date(2026, 0, 2, 9, 5));
    const fake = shell({ autoLockMinutes: 5 }, { check_for_updates: () => ({ status: 'Error', message: 'Server unreachable.' }) });
    mount();
    await settle();
    fireEvent.click(screen.getByText('Check for updates'));
    await settle();
    const text = 'The update server could not be reached. Check your internet connection.';
    expect(screen.getByTestId('update-line').textContent?.trim()).toBe(text);
    expect(toasts()).toEqual([]);
    expect(screen.getByText(/^Last checked: 09:05/)).toBeTruthy();

    fake.handlers.check_for_updates = () => Promise.reject(new Failure('X', 'boom'));
    fireEvent.click(screen.getByText('Check for updates'));
    await settle();
    expect(screen.getByTestId('update-line').textContent?.trim()).toBe('Update check failed.');
    expect(toasts()).toContainEqual(['destructive', 'Update check failed.']);
  });

  it('hands About links to the shell with the contact path of the language', async () => {
    const fake = shell({ autoLockMinutes: 5 }, { open_first_party_url: () => null });
    mount();
    await settle();
    fireEvent.click(screen.getByText('About VornaKite'));
    await settle();
    expect(screen.getByText('Version 1.9.3')).toBeTruthy();
    const contact = screen.getByText<HTMLAnchorElement>('Contact');
    expect(contact.rel).toBe('noopener noreferrer');
    fireEvent.click(contact);
    await settle();
    expect(fake.callsOf('open_first_party_url')).toEqual([{ url: expect.stringMatching(/\/en\/contact$/) as unknown }]);
  });

  it('outside the shell shows the unavailable text and opens About links in a new window without opener', async () => {
    mount();
    await settle();
    expect(screen.getAllByText(/only works inside the VornaKite desktop app/).length).toBeGreaterThan(0);
    expect(screen.queryByTestId('auto-lock-choices')).toBeNull();
    fireEvent.click(screen.getByText('About VornaKite'));
    await settle();
    const site = screen.getByText<HTMLAnchorElement>('Website');
    expect(site.target).toBe('_blank');
    expect(site.rel).toBe('noopener noreferrer');
    expect(site.getAttribute('referrerpolicy')).toBe('no-referrer');
  });
});
