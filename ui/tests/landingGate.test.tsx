import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { nextPhaseIndex } from '../src/components/recovery/CreationPanel';
import { BackupSetupGate, gateEntryState } from '../src/components/recovery/BackupSetupGate';
import { ArmSealDialog } from '../src/components/seal/ArmSealDialog';
import { armErrorKey } from '../src/components/seal/armErrors';
import { loginAttempt } from '../src/frame/loginAttempt';
import { TranslationProvider } from '../src/i18n';
import { LandingPage } from '../src/pages/LandingPage';
import { advance, mountAt, signInTestHooks } from './entryRig';
import { deferred, Failure, installFakeShell, type CommandHandler } from './fakeShell';

signInTestHooks();

const where = () => screen.getByTestId('where').textContent;
const toasts = () => getToastState().toasts.map((x) => x.title);

function landingShell(extra: Record<string, CommandHandler> = {}) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_vault_status: () => ({ isUnlocked: false }),
    validate_master_password_policy: (args) => ({ valid: String((args as { password: string }).password).length >= 8, reason: null, minLength: 8 }),
    set_creation_in_progress: () => null,
    set_setup_screen_open: () => null,
    ...extra,
  });
}

function answerDialog(path: string) {
  const channel = window.__VORNAKITE__!;
  const original = channel.invoke.bind(channel);
  channel.invoke = async (command: string, args?: unknown) => (command === 'shell:open_dialog' ? path : original(command, args));
}

describe('creation phases', () => {
  it('never goes back and ignores unknown payloads', () => {
    let i = -1;
    for (const p of ['photo', 'server', 'chip', 'bogus', 42]) i = nextPhaseIndex(i, p);
    expect(i).toBe(3);
  });
});

describe('start page', () => {
  async function startCreation(extra: Record<string, CommandHandler>) {
    const s = landingShell({ analyze_carrier: () => ({ existingPayloadKind: 'none' }), ...extra });
    answerDialog('/home/me/pictures/fresh.png');
    mountAt('/', <LandingPage />);
    await advance();
    fireEvent.click(screen.getByRole('tab', { name: 'Create' }));
    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    await advance();
    fireEvent.change(screen.getByPlaceholderText('Minimum 8 characters'), { target: { value: 'correct horse' } });
    fireEvent.change(screen.getByPlaceholderText('Repeat password'), { target: { value: 'correct horse' } });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Create Login File' }));
    await advance();
    return s;
  }

  it('drives the creation panel by the phase events and then opens the recovery chain', async () => {
    const created = deferred();
    const s = await startCreation({ create_login_stego: () => created.promise });
    expect(s.callsOf('set_creation_in_progress')).toEqual([{ active: true }]);
    expect(s.callsOf('create_login_stego')).toEqual([
      { inputCarrier: '/home/me/pictures/fresh.png', outputCarrier: '/home/me/pictures/fresh.png', password: 'correct horse' },
    ]);
    const state = (phase: string) => document.querySelector(`[data-phase="${phase}"]`)!.getAttribute('data-state');
    act(() => s.emit('login-stego-creation-phase', 'server'));
    act(() => s.emit('login-stego-creation-phase', 'chip'));
    expect(state('server')).toBe('active');
    expect(state('chip')).toBe('done');
    expect(state('embed')).toBe('idle');
    created.resolve(null);
    await advance();
    expect(s.listening('login-stego-creation-phase')).toBe(0);
    expect(screen.getByTestId('recovery-intro')).toBeTruthy();
    expect(s.callsOf('set_setup_screen_open')).toEqual([{ open: true }]);
  });

  it('shows the online text when creation needs a connection', async () => {
    await startCreation({ create_login_stego: () => { throw new Failure('REQUIRES_ONLINE', 'offline'); } });
    const text = 'Creating a login file needs a short connection. Please go online and try again.';
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(toasts()).toContain(text);
  });

  it('sends a wrong master password back to the PIN page', async () => {
    landingShell({
      analyze_carrier: () => ({ existingPayloadKind: 'loginStego' }),
      prepare_login_stego_auth: () => { throw new Failure('INVALID_PASSWORD', 'wrong'); },
    });
    answerDialog('/home/me/login.png');
    mountAt('/', <LandingPage />);
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    await advance();
    expect(screen.getByText('Login file found!')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'not the one' } });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock login file' }));
    await advance();
    expect(toasts()).toContain('Wrong password or invalid file');
    expect(where()).toBe('/unlock');
  });

  it('offers the picture of a failed password again on the way back, until another is chosen or the sign-in succeeds', async () => {
    const s = landingShell({
      analyze_carrier: () => ({ existingPayloadKind: 'loginStego' }),
      prepare_login_stego_auth: () => { throw new Failure('INVALID_PASSWORD', 'wrong'); },
      finalize_login_stego_auth: () => null,
    });
    answerDialog('/home/me/login.png');
    const first = mountAt('/', <LandingPage />);
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    await advance();
    fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'not the one' } });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock login file' }));
    await advance();
    expect(where()).toBe('/unlock');
    first.unmount();

    // Back from the PIN: the picture is there, the password is not.
    const second = mountAt('/', <LandingPage />);
    await advance();
    expect(screen.getByText('login.png')).toBeTruthy();
    const field = screen.getByPlaceholderText<HTMLInputElement>('••••••••');
    expect(field.value).toBe('');
    s.handlers.prepare_login_stego_auth = () => ({ authAttemptId: 'a-2', hardwareRequired: false });
    fireEvent.change(field, { target: { value: 'the right one' } });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock login file' }));
    await advance();
    expect(s.callsOf('prepare_login_stego_auth').at(-1)).toEqual({ carrierPath: '/home/me/login.png', password: 'the right one' });
    expect(where()).toBe('/dashboard');
    second.unmount();

    // After the success nothing is offered any more.
    mountAt('/', <LandingPage />);
    await advance();
    expect(screen.queryByText('login.png')).toBeNull();
  });

  it('hands an attempt that needs the key to the unlocking page', async () => {
    const s = landingShell({
      analyze_carrier: () => ({ existingPayloadKind: 'loginStego' }),
      prepare_login_stego_auth: () => ({ authAttemptId: 'a-1', hardwareRequired: true }),
    });
    answerDialog('/home/me/login.png');
    mountAt('/', <LandingPage />);
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    await advance();
    fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'right password' } });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock login file' }));
    await advance();
    expect(loginAttempt.get()).toBe('a-1');
    expect(s.callsOf('finalize_login_stego_auth')).toEqual([]);
    expect(where()).toBe('/unlocking');
  });

  it('goes straight to the dashboard when the vault is already open', async () => {
    landingShell({ get_vault_status: () => ({ isUnlocked: true }) });
    mountAt('/', <LandingPage />);
    await advance();
    expect(where()).toBe('/dashboard');
  });
});

describe('backup set-up gate', () => {
  it.each([
    [{ recoverySetupConfirmed: false, recoveryPhraseEnrolled: false }, 'intro'],
    [{ recoverySetupConfirmed: false, recoveryPhraseEnrolled: true }, 'ort'],
    [{ recoverySetupConfirmed: true, migration140Done: false }, 'umstieg'],
    [{ recoverySetupConfirmed: true, migration140Done: true }, 'idle'],
  ])('opens %j at %s', (status, state) => {
    expect(gateEntryState(status)).toBe(state);
  });

  async function mountGate(status: CommandHandler, extra: Record<string, CommandHandler> = {}) {
    const s = installFakeShell({ get_locale_pref: () => 'en', backup_status: status, set_setup_screen_open: () => null, ...extra });
    render(
      <TranslationProvider>
        <BackupSetupGate />
      </TranslationProvider>,
    );
    await advance();
    return s;
  }

  it('stays idle when the back end refuses the status (decoy session)', async () => {
    await mountGate(() => { throw new Failure('VALIDATION_ERROR', 'Operation unavailable.'); });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it('opens at the backup-file step with words enrolled; a failed write shows its text', async () => {
    await mountGate(() => ({ recoverySetupConfirmed: false, recoveryPhraseEnrolled: true }), {
      create_initial_file_backup: () => { throw 'Command create_initial_file_backup not found'; },
    });
    expect(screen.getByTestId('rescue-file')).toBeTruthy();
    // The fake shell answers the native save dialog with a path on a stick.
    const channel = window.__VORNAKITE__!;
    const original = channel.invoke.bind(channel);
    channel.invoke = async (command: string, args?: unknown) =>
      command === 'shell:save_dialog' ? '/media/stick/VornaKite-Backup.vornakite-backup' : original(command, args);
    fireEvent.click(screen.getByRole('button', { name: 'Choose place …' }));
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Write and check' }));
    await advance();
    expect(screen.getByRole('alert').textContent).toBe('The backup file could not be created here. Choose a different place.');
    expect(screen.getByRole('button', { name: 'Write and check' })).toBeTruthy();
  });

  it('swallows Escape window-wide during the move to the new scheme', async () => {
    await mountGate(() => ({ recoverySetupConfirmed: true, migration140Done: false }));
    expect(screen.getByTestId('migration').getAttribute('data-step')).toBe('thanks');
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    fireEvent.click(screen.getByTestId('vk-modal-backdrop'));
    expect(screen.getByTestId('migration')).toBeTruthy();
  });
});

describe('hardware-key seal', () => {
  it.each([
    ['HW_NO_DEVICE', '', 'login_seal.arm_error_no_device'],
    ['HW_MULTIPLE_DEVICES', '', 'login_seal.arm_error_multiple'],
    ['HW_PIN_WRONG', '', 'login_seal.arm_error_wrong_pin'],
    ['HW_PIN_REQUIRED', '', 'login_seal.arm_error_wrong_pin'],
    ['HW_PIN_INVALID_LENGTH', '', 'login_seal.arm_error_wrong_pin'],
    ['HW_PIN_LOCKED', '', 'hardware_keys.errors.pin_locked'],
    ['HW_USER_CANCELLED', '', 'login_seal.arm_error_touch'],
    ['HW_TIMEOUT', '', 'login_seal.arm_error_touch'],
    ['HW_COMMUNICATION', '', 'login_seal.arm_error_open'],
    ['HW_CTAP', '', 'login_seal.arm_error_open'],
    ['HW_REFUSED', 'Not authenticated', 'login_seal.arm_error_open'],
    ['VALIDATION_ERROR', 'The Recovery Phrase is wrong', 'login_seal.arm_error_wrong_phrase'],
    ['VALIDATION_ERROR', 'Not authenticated', 'login_seal.arm_error_session'],
    ['INTERNAL', 'boom', 'login_seal.arm_error'],
  ])('maps %s / %j to %s', (code, message, key) => {
    expect(armErrorKey({ code, message })).toBe(key);
  });

  function mountArm(duringSetup: boolean, arm: CommandHandler) {
    const s = installFakeShell({ get_locale_pref: () => 'en', set_setup_screen_open: () => null, arm_login_stego_hardware_seal: arm });
    const onArmed = vi.fn();
    render(
      <TranslationProvider>
        <ArmSealDialog open duringSetup={duringSetup} onClose={() => {}} onArmed={onArmed} />
      </TranslationProvider>,
    );
    return { s, onArmed };
  }

  it('leaves the words out during set-up and counts two touches', async () => {
    const armed = deferred();
    const { s, onArmed } = mountArm(true, () => armed.promise);
    await advance();
    expect(screen.queryByPlaceholderText('twelve words, separated by spaces')).toBeNull();
    const activate = screen.getByRole<HTMLButtonElement>('button', { name: 'Activate' });
    fireEvent.change(screen.getByPlaceholderText('e.g. key on my keyring'), { target: { value: '   ' } });
    expect(activate.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('e.g. key on my keyring'), { target: { value: '  Keyring  ' } });
    fireEvent.click(activate);
    await advance();
    act(() => s.emit('hardware-touch-required', null));
    expect(screen.getByText('Touch your hardware key now.')).toBeTruthy();
    act(() => s.emit('hardware-touch-complete', true));
    act(() => s.emit('hardware-touch-complete', false));
    act(() => s.emit('hardware-touch-complete', true));
    expect(screen.getByText('2 of 2 confirmed')).toBeTruthy();
    armed.resolve({ keyName: 'Keyring' });
    await advance();
    expect(s.callsOf('arm_login_stego_hardware_seal')).toEqual([{ keyName: 'Keyring', fido2Pin: '' }]);
    expect(onArmed).toHaveBeenCalledTimes(1);
    expect(toasts()).toContain('Hardware key “Keyring” activated.');
  });

  it('asks for the words outside set-up and shows the unsupported view', async () => {
    const { s } = mountArm(false, () => { throw new Failure('HW_HMAC_SECRET_UNSUPPORTED', 'no'); });
    await advance();
    fireEvent.change(screen.getByPlaceholderText('e.g. key on my keyring'), { target: { value: 'Key' } });
    const activate = screen.getByRole<HTMLButtonElement>('button', { name: 'Activate' });
    expect(activate.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('twelve words, separated by spaces'), { target: { value: ' a b c ' } });
    fireEvent.click(activate);
    await advance();
    expect(s.callsOf('arm_login_stego_hardware_seal')).toEqual([{ keyName: 'Key', fido2Pin: '', recoveryPhrase: 'a b c' }]);
    expect(screen.getByTestId('arm-unsupported')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('recovery-phrase panel', () => {
  it('enrols once under the development double run and shows the words again after the master password', async () => {
    const { StrictMode } = await import('react');
    const { RecoveryPhrasePanel } = await import('../src/components/recovery/RecoveryPhrasePanel');
    const s = installFakeShell({
      get_locale_pref: () => 'en',
      set_setup_screen_open: () => null,
      backup_status: () => ({ recoveryPhraseEnrolled: true }),
      reveal_enrolled_recovery_phrase: () => ({ phrase: 'a b c d e f g h i j k l', qrFactor: 'q' }),
      enroll_login_recovery_phrase: () => ({ phrase: 'new words', qrFactor: 'q' }),
    });
    render(
      <StrictMode>
        <TranslationProvider>
          <RecoveryPhrasePanel open mandatory onClose={() => {}} onEnrolled={() => {}} />
        </TranslationProvider>
      </StrictMode>,
    );
    await advance();
    expect(s.callsOf('reveal_enrolled_recovery_phrase')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Master password'), { target: { value: 'correct horse' } });
    fireEvent.click(screen.getByRole('button', { name: 'Show words' }));
    await advance();
    expect(s.callsOf('reveal_enrolled_recovery_phrase')).toEqual([{ locale: 'en', currentPassword: 'correct horse' }]);
    expect(s.callsOf('enroll_login_recovery_phrase')).toEqual([]);
    expect(screen.getByTestId('phrase-cells').textContent).toContain('l');
  });

  // Words that are already enrolled are shown again, or checked, only after the master password.
  describe.each([
    ['enroll', { recoveryPhraseEnrolled: true }],
    ['verify-only', {}],
  ] as const)('reveal in %s mode', (mode, status) => {
    const words = 'w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12';
    async function mountPanel(reveal: CommandHandler) {
      const { RecoveryPhrasePanel } = await import('../src/components/recovery/RecoveryPhrasePanel');
      const s = installFakeShell({
        get_locale_pref: () => 'en',
        set_setup_screen_open: () => null,
        backup_status: () => status,
        reveal_enrolled_recovery_phrase: reveal,
        enroll_login_recovery_phrase: () => ({ phrase: 'new words', qrFactor: 'q' }),
      });
      render(
        <TranslationProvider>
          <RecoveryPhrasePanel open mode={mode} onClose={() => {}} onEnrolled={() => {}} />
        </TranslationProvider>,
      );
      await advance();
      return s;
    }
    const field = () => screen.getByLabelText<HTMLInputElement>('Master password');
    const attempt = async (password: string) => {
      fireEvent.change(field(), { target: { value: password } });
      fireEvent.click(screen.getByRole('button', { name: 'Show words' }));
      await advance();
    };
    const wordsShown = () =>
      screen.queryByTestId('phrase-cells') !== null || screen.queryAllByLabelText(/^Word \d+$/).length > 0;

    it('asks first, refuses a wrong password without words and empties the field after each attempt', async () => {
      const s = await mountPanel((args) => {
        if ((args as { currentPassword?: string }).currentPassword !== 'right one') {
          throw new Failure('VALIDATION_ERROR', 'CURRENT_PASSWORD_INVALID');
        }
        return { phrase: words, qrFactor: 'q' };
      });
      expect(field().value).toBe('');
      fireEvent.click(screen.getByRole('button', { name: 'Show words' }));
      await advance();
      expect(s.callsOf('reveal_enrolled_recovery_phrase')).toEqual([]);
      expect(wordsShown()).toBe(false);

      await attempt('wrong one');
      expect(s.callsOf('reveal_enrolled_recovery_phrase')).toEqual([{ locale: 'en', currentPassword: 'wrong one' }]);
      expect(screen.getByRole('alert').textContent).toBe('That password is not right. Try again.');
      expect(field().value).toBe('');
      expect(wordsShown()).toBe(false);

      await attempt('right one');
      expect(s.callsOf('reveal_enrolled_recovery_phrase')).toHaveLength(2);
      expect(s.callsOf('reveal_enrolled_recovery_phrase')[1]).toEqual({ locale: 'en', currentPassword: 'right one' });
      expect(screen.queryByLabelText('Master password')).toBeNull();
      expect(screen.queryByRole('alert')).toBeNull();
      expect(wordsShown()).toBe(true);
      expect(s.callsOf('enroll_login_recovery_phrase')).toEqual([]);
    });

    it('after another failure, trying again asks for the password again with an empty field', async () => {
      const s = await mountPanel(() => {
        throw new Failure('INTERNAL', 'disk gone');
      });
      await attempt('right one');
      expect(screen.getByRole('alert')).toBeTruthy();
      expect(screen.queryByLabelText('Master password')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
      await advance();
      expect(field().value).toBe('');
      expect(s.callsOf('reveal_enrolled_recovery_phrase')).toHaveLength(1);
      expect(wordsShown()).toBe(false);
    });
  });

  it('marks two empty positions and a wrong one, and asks for other positions after showing again', async () => {
    const { RecoveryPhrasePanel } = await import('../src/components/recovery/RecoveryPhrasePanel');
    installFakeShell({
      get_locale_pref: () => 'en',
      set_setup_screen_open: () => null,
      backup_status: () => ({ recoveryPhraseEnrolled: false }),
      enroll_login_recovery_phrase: () => ({ phrase: 'w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12', qrFactor: 'q' }),
    });
    const onEnrolled = vi.fn();
    render(
      <TranslationProvider>
        <RecoveryPhrasePanel open mandatory onClose={() => {}} onEnrolled={onEnrolled} />
      </TranslationProvider>,
    );
    await advance();
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    const asked = () => screen.getAllByLabelText(/^Word \d+$/).map((el) => el.getAttribute('aria-label'));
    const first = asked();
    expect(first).toHaveLength(4);
    fireEvent.change(screen.getByLabelText(first[0]!), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(screen.getByRole('alert').textContent).toBe('Not quite. Check the positions marked in red against your paper.');
    expect(document.querySelectorAll('.vk-input--wrong')).toHaveLength(4);
    fireEvent.click(screen.getByRole('button', { name: 'Show the words again' }));
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(asked()).not.toEqual(first);
    for (const label of asked()) {
      const n = Number(label!.replace('Word ', ''));
      fireEvent.change(screen.getByLabelText(label!), { target: { value: ` W-${n} ` } });
    }
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(onEnrolled).toHaveBeenCalledWith({ qrFactor: 'q' });
  });
});

describe('adopt dialog and seal section', () => {
  it('enables "Adopt picture" only with picture, readable backup file and words; hands back the picture path', async () => {
    const { AdoptDialog } = await import('../src/components/AdoptDialog');
    const s = installFakeShell({
      get_locale_pref: () => 'en',
      read_backup_file_base64: () => 'QkFDS1VQ',
      adopt_login_carrier_here: () => null,
    });
    const answers = ['/home/me/login.png', '/media/stick/mine.vornakite-backup'];
    const channel = window.__VORNAKITE__!;
    const original = channel.invoke.bind(channel);
    channel.invoke = async (command: string, args?: unknown) => (command === 'shell:open_dialog' ? answers.shift() : original(command, args));
    const onAdopted = vi.fn();
    render(
      <TranslationProvider>
        <AdoptDialog open onClose={() => {}} onAdopted={onAdopted} />
      </TranslationProvider>,
    );
    const adopt = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Adopt picture' });
    expect(adopt().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Choose picture …' }));
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Choose backup file …' }));
    await advance();
    expect(screen.getByText('mine.vornakite-backup')).toBeTruthy();
    expect(adopt().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Word 1'), { target: { value: '  ' } });
    expect(adopt().disabled).toBe(true);
    fireEvent.paste(screen.getByLabelText('Word 1'), { clipboardData: { getData: () => 'alpha bravo' } });
    expect(adopt().disabled).toBe(false);
    fireEvent.click(adopt());
    await advance();
    expect(s.callsOf('adopt_login_carrier_here')).toEqual([{ carrierPath: '/home/me/login.png', phrase: 'alpha bravo', qrCode: 'QkFDS1VQ' }]);
    expect(onAdopted).toHaveBeenCalledWith('/home/me/login.png');
  });

  it('keeps arming closed while the recovery status cannot be read', async () => {
    const { HardwareSealSection } = await import('../src/components/seal/HardwareSealSection');
    installFakeShell({
      get_locale_pref: () => 'en',
      get_recovery_status: () => {
        throw new Failure('COMMAND_NOT_AVAILABLE', 'The command get_recovery_status is not available yet');
      },
    });
    render(
      <TranslationProvider>
        <HardwareSealSection />
      </TranslationProvider>,
    );
    await advance();
    const arm = screen.getByText('Link a hardware key to your sign-in.').closest('button') as HTMLButtonElement;
    expect(arm.disabled).toBe(true);
    expect(screen.getAllByText('Save your recovery phrase first').length).toBeGreaterThan(0);
  });
});
