// The login picture of a failed master password is offered again on the way back from the PIN,
// and never after the session locked or a sign-in went through.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, type NavigateFunction, Route, Routes, useLocation, useNavigate } from 'react-router';
import { describe, expect, it } from 'vitest';
import { loginAttempt, signInPicture } from '../src/frame/loginAttempt';
import { Providers } from '../src/frame/Providers';
import { DashboardLayout } from '../src/layout/DashboardLayout';
import { LandingPage } from '../src/pages/LandingPage';
import { advance, signInTestHooks } from './entryRig';
import { Failure, installFakeShell, type FakeShell } from './fakeShell';

signInTestHooks();

let navigateTo: NavigateFunction = () => {};

function Where() {
  const location = useLocation();
  navigateTo = useNavigate();
  return <div data-testid="where">{location.pathname}</div>;
}

function mountWindow() {
  return render(
    <MemoryRouter initialEntries={['/']}>
      <Providers>
        <Routes>
          <Route path="/" element={<LandingPage />} />
          <Route path="/unlock" element={<div data-testid="pin-page" />} />
          <Route element={<DashboardLayout />}>
            <Route path="/dashboard" element={<div data-testid="dashboard" />} />
          </Route>
        </Routes>
      </Providers>
      <Where />
    </MemoryRouter>,
  );
}

const where = () => screen.getByTestId('where').textContent;

async function goTo(path: string) {
  act(() => navigateTo(path));
  await advance();
}

function windowShell() {
  const state = { unlocked: false };
  const shell = installFakeShell({
    get_locale_pref: () => 'en',
    resolve_route: () => ({ allowCurrent: true }),
    report_user_activity: () => null,
    backup_status: () => ({ recoveryPhraseEnrolled: true, changesSinceBackup: 0 }),
    refresh_file_backup: () => true,
    get_entries: () => [],
    list_totp_entries: () => [],
    lock_app: () => null,
    get_vault_status: () => ({ isUnlocked: state.unlocked }),
    validate_master_password_policy: () => ({ valid: true, reason: null, minLength: 8 }),
    set_creation_in_progress: () => null,
    set_setup_screen_open: () => null,
    analyze_carrier: () => ({ existingPayloadKind: 'loginStego' }),
    prepare_login_stego_auth: () => {
      throw new Failure('INVALID_PASSWORD', 'wrong');
    },
  });
  const channel = window.__VORNAKITE__!;
  const original = channel.invoke.bind(channel);
  channel.invoke = async (command: string, args?: unknown) => (command === 'shell:open_dialog' ? '/home/me/login.png' : original(command, args));
  return { shell, state };
}

/** A sign-in that fails at the master password: the start page sends the user to the PIN page. */
async function failAtThePassword() {
  await advance();
  fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
  await advance();
  fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'not the one' } });
  await advance();
  fireEvent.click(screen.getByRole('button', { name: 'Unlock login file' }));
  await advance();
  expect(where()).toBe('/unlock');
  expect(signInPicture.recall()?.path).toBe('/home/me/login.png');
}

describe('remembered login picture', () => {
  it('is offered again on the way back from the PIN while nothing locked', async () => {
    windowShell();
    mountWindow();
    await failAtThePassword();
    await goTo('/');
    expect(screen.getByText('login.png')).toBeTruthy();
  });

  it.each<[string, (w: { shell: FakeShell; state: { unlocked: boolean } }) => Promise<void>]>([
    ['the idle lock', async ({ shell }) => {
      shell.emit('app-locked', 'auto_lock');
      await advance();
    }],
    ['the lock at sleep or at the screen lock', async ({ shell }) => {
      shell.emit('system-sleep', 'session_lock');
      await advance();
    }],
    ['the lock button', async () => {
      await goTo('/dashboard');
      fireEvent.click(screen.getByText('Lock vault'));
      await advance();
      expect(where()).toBe('/unlock');
    }],
    ['a sign-in that opened the vault without the picture', async ({ state }) => {
      state.unlocked = true;
      await goTo('/');
      expect(where()).toBe('/dashboard');
      state.unlocked = false;
    }],
  ])('is forgotten after %s', async (_what, happen) => {
    const w = windowShell();
    mountWindow();
    await failAtThePassword();
    await happen(w);
    expect(signInPicture.recall()).toBeNull();
    expect(loginAttempt.get()).toBeNull();
    await goTo('/');
    expect(where()).toBe('/');
    expect(screen.queryByText('login.png')).toBeNull();
    expect(screen.queryByText('Login file found!')).toBeNull();
  });
});
