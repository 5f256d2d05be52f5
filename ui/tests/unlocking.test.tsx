import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { loginAttempt } from '../src/frame/loginAttempt';
import { installFailureKey, UnlockingPage } from '../src/pages/UnlockingPage';
import { RecoveryPhraseSignInPage } from '../src/pages/RecoveryPhraseSignInPage';
import { advance, mountAt, signInTestHooks } from './entryRig';
import { deferred, Failure, installFakeShell, type CommandHandler } from './fakeShell';

signInTestHooks();

const where = () => screen.getByTestId('where').textContent;
const title = () => screen.getByTestId('unlocking-title').textContent;
const pct = () => Number(screen.getByTestId('progress-pct').textContent.replace('%', ''));
const WORDS = 'one two three four five six seven eight nine ten eleven twelve';

function shell(pictures: boolean, extra: Record<string, CommandHandler>) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_app_state: () => ({ pinVerified: pictures, vaultUnlocked: false }),
    ...extra,
  });
}

describe('unlocking page, PIN path', () => {
  it('paces to 95 % at 10 s, stays at or below 99 % and shows 100 % only on success', async () => {
    const derived = deferred();
    shell(false, { derive_key_with_stored_pin: () => derived.promise });
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    await advance(10_000);
    expect(pct()).toBe(95);
    await advance(60_000);
    expect(pct()).toBe(99);
    derived.resolve({ success: true });
    await advance();
    expect(pct()).toBe(100);
    expect(title()).toBe('Welcome');
    await advance(1500);
    expect(where()).toBe('/');
  });

  it('shows "Authentication failed" for a false answer and returns to /unlock after 2 s', async () => {
    shell(false, { derive_key_with_stored_pin: () => ({ success: false }) });
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    expect(title()).toBe('Error');
    expect(screen.getByTestId('unlocking-line').textContent).toContain('Authentication failed');
    // The bar runs out, but in the failure colour.
    expect(pct()).toBe(100);
    expect(document.querySelector('.vk-progress5')!.getAttribute('data-state')).toBe('failed');
    expect(screen.getByText('Returning to login in 3 seconds...')).toBeTruthy();
    await advance(1999);
    expect(where()).toBe('/unlocking');
    await advance(1);
    expect(where()).toBe('/unlock');
  });

  it('goes back to /unlock after 1 s without a text when the PIN has expired', async () => {
    shell(false, { derive_key_with_stored_pin: () => { throw new Failure('VALIDATION_ERROR', 'No PIN stored or PIN expired'); } });
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    expect(title()).not.toBe('Error');
    await advance(1000);
    expect(where()).toBe('/unlock');
  });

  it('cancels its redirect when the page is left early', async () => {
    shell(false, { derive_key_with_stored_pin: () => ({ success: false }) });
    const view = mountAt('/unlocking', <UnlockingPage />);
    await advance();
    view.unmount();
    const before = vi.getTimerCount();
    await advance(5000);
    expect(before).toBe(0);
  });

  it('freezes on FIDO2_PIN_REQUIRED, shows the key-PIN form and resumes the same path', async () => {
    let derives = 0;
    const s = shell(false, {
      derive_key_with_stored_pin: () => {
        derives += 1;
        if (derives === 1) throw new Failure('FIDO2_PIN_REQUIRED', 'pin');
        return { success: true };
      },
      confirm_hardware_login_factor: () => true,
    });
    loginAttempt.set('attempt-1');
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    const field = screen.getByPlaceholderText('FIDO2 PIN (optional)');
    const frozen = pct();
    await advance(5000);
    expect(pct()).toBe(frozen);
    expect(screen.getByText('Hardware Key not to hand? Sign in with your twelve words instead')).toBeTruthy();
    fireEvent.change(field, { target: { value: '4321' } });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm hardware' }));
    await advance();
    expect(s.callsOf('confirm_hardware_login_factor')).toEqual([{ pin: '4321', authAttemptId: 'attempt-1' }]);
    expect(derives).toBe(2);
    expect(title()).toBe('Welcome');
  });

  it('opens the update screen and shows the install texts by code', async () => {
    const applyError = { code: '' };
    shell(false, {
      derive_key_with_stored_pin: () => { throw new Failure('REQUIRES_UPDATE', 'update'); },
      check_for_updates: () => ({ status: 'Available', version: '2.0.0', currentFingerprint: 'aa', newFingerprint: 'bb' }),
      download_update: () => null,
      apply_staged_update: () => { throw new Failure(applyError.code, 'no'); },
    });
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    expect(screen.getByText('Security update required')).toBeTruthy();
    expect(screen.getByText('VornaKite 2.0.0')).toBeTruthy();
    applyError.code = 'UPDATE_APPLY_NOT_AUTHORISED';
    fireEvent.click(screen.getByRole('button', { name: 'Install update and restart' }));
    await advance();
    expect(screen.getByRole('status').textContent).toContain('You closed the password window.');
    await advance(10_000);
    expect(where()).toBe('/unlocking');
  });

  it.each([
    ['UPDATE_MANUAL_APPIMAGE', 'unlocking.requires_update_appimage'],
    ['UPDATE_APPLY_UNSUPPORTED_PLATFORM', 'unlocking.requires_update_manual'],
    ['UPDATE_APPLY_NOT_AUTHORISED', 'unlocking.requires_update_not_authorised'],
    ['NETWORK', 'unlocking.requires_update_install_failed'],
  ])('maps an install failure %s to %s', (code, key) => {
    expect(installFailureKey({ code, message: '' })).toBe(key);
  });

  it('keeps the install button usable when the check finds nothing newer', async () => {
    shell(false, {
      derive_key_with_stored_pin: () => { throw new Failure('REQUIRES_UPDATE', 'update'); },
      check_for_updates: () => ({ status: 'UpToDate' }),
    });
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    const button = screen.getByRole<HTMLButtonElement>('button', { name: 'Install update and restart' });
    fireEvent.click(button);
    await advance();
    expect(screen.getByRole('status').textContent).toBe('No newer update found. Please update from the official VornaKite source.');
    expect(button.disabled).toBe(false);
  });
});

describe('unlocking page, login-picture path', () => {
  it('fails without an attempt id and returns to / after 2 s', async () => {
    shell(true, {});
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    expect(title()).toBe('Error');
    expect(screen.getByTestId('unlocking-line').textContent).toContain('Login stego could not be finalized');
    await advance(2000);
    expect(where()).toBe('/');
  });

  it('shows "Hardware Confirmation" while the key waits, then goes to the dashboard', async () => {
    const finalized = deferred();
    const s = shell(true, { finalize_login_stego_auth: () => finalized.promise });
    loginAttempt.set('attempt-7');
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    s.emit('hardware-touch-required', null);
    await advance();
    expect(title()).toBe('Hardware Confirmation');
    s.emit('hardware-touch-complete', true);
    finalized.resolve({ success: true });
    await advance();
    expect(title()).toBe('Welcome');
    expect(loginAttempt.get()).toBeNull();
    await advance(1500);
    expect(where()).toBe('/dashboard');
  });

  it('lets the twelve words finish the sign-in; the key timing out later moves nobody', async () => {
    const first = deferred();
    let finalizes = 0;
    const s = shell(true, {
      finalize_login_stego_auth: () => {
        finalizes += 1;
        return finalizes === 1 ? first.promise : { success: true };
      },
      unlock_login_with_recovery_phrase: () => true,
    });
    loginAttempt.set('attempt-9');
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    expect(screen.queryByText('Hardware Key not to hand? Sign in with your twelve words instead')).toBeNull();
    s.emit('hardware-touch-required', null);
    await advance();
    fireEvent.click(screen.getByText('Hardware Key not to hand? Sign in with your twelve words instead'));
    fireEvent.paste(screen.getByLabelText('Word 1'), { clipboardData: { getData: () => `  ${WORDS} ` } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await advance();
    expect(s.callsOf('unlock_login_with_recovery_phrase')).toEqual([{ phrase: WORDS }]);
    expect(title()).toBe('Welcome');
    // The first finalize, still waiting for the key, now times out.
    first.reject(new Failure('HW_TIMEOUT', 'timeout'));
    await advance();
    expect(title()).toBe('Welcome');
    await advance(1500);
    expect(where()).toBe('/dashboard');
    await advance(5000);
    expect(where()).toBe('/dashboard');
  });

  it('keeps the user on the page when the words are not recognised', async () => {
    const s = shell(true, {
      finalize_login_stego_auth: () => { throw new Failure('FIDO2_PIN_REQUIRED', 'pin'); },
      unlock_login_with_recovery_phrase: () => false,
    });
    loginAttempt.set('attempt-3');
    mountAt('/unlocking', <UnlockingPage />);
    await advance();
    fireEvent.click(screen.getByText('Hardware Key not to hand? Sign in with your twelve words instead'));
    fireEvent.change(screen.getByLabelText('Word 1'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await advance(5000);
    expect(s.callsOf('unlock_login_with_recovery_phrase')).toHaveLength(1);
    expect(screen.getByTestId('unlocking-line').textContent).toContain('The recovery phrase was not recognized.');
    expect(where()).toBe('/unlocking');
    expect(screen.getByLabelText<HTMLInputElement>('Word 1').value).toBe('');
  });
});

describe('recovery-phrase sign-in page', () => {
  it('sends the words trimmed, inner whitespace as typed, and goes to /unlocking', async () => {
    const s = installFakeShell({ get_locale_pref: () => 'en', unlock_login_with_recovery_phrase: () => true });
    mountAt('/unlock/recovery-phrase', <RecoveryPhraseSignInPage />);
    await advance();
    const area = screen.getByPlaceholderText('Recovery phrase');
    fireEvent.change(area, { target: { value: '   \n ' } });
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Unlock' }).disabled).toBe(true);
    fireEvent.change(area, { target: { value: '\n one  two\nthree \n' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await advance();
    expect(s.callsOf('unlock_login_with_recovery_phrase')).toEqual([{ phrase: 'one  two\nthree' }]);
    expect(where()).toBe('/unlocking');
  });

  it('keeps the typed words after a refusal', async () => {
    installFakeShell({ get_locale_pref: () => 'en', unlock_login_with_recovery_phrase: () => false });
    mountAt('/unlock/recovery-phrase', <RecoveryPhraseSignInPage />);
    await advance();
    const area = screen.getByPlaceholderText<HTMLTextAreaElement>('Recovery phrase');
    fireEvent.change(area, { target: { value: 'one two' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await advance();
    expect(screen.getByRole('alert').textContent).toContain('The recovery phrase was not recognized.');
    expect(area.value).toBe('one two');
  });
});
