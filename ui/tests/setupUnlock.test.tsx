import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { countdownText, pacedProgress } from '../src/components/setup/pacing';
import { resetToastsForTest } from '../src/components/notices/store';
import { TABLES } from '../src/i18n';
import { SetupPage } from '../src/pages/SetupPage';
import { UnlockPage } from '../src/pages/UnlockPage';
import { advance, freshEntryState, mountAt } from './entryRig';
import { deferred, Failure, installFakeShell } from './fakeShell';
import { pinReasonText } from '../src/components/setup/pinReasons';
import type { TranslateFn } from '../src/i18n';
import { translate } from '../src/i18n/translate';

beforeEach(() => {
  freshEntryState();
});
afterEach(() => {
  resetToastsForTest();
  vi.useRealTimers();
});

const press = (...keys: string[]) => {
  for (const k of keys) fireEvent.click(screen.getByRole('button', { name: k }));
};
const pct = () => Number(screen.getByTestId('progress-pct').textContent.replace('%', ''));
const where = () => screen.getByTestId('where').textContent;

describe('paced progress', () => {
  it.each([
    [0, 0],
    [5000, 47.5],
    [10000, 95],
    [15000, 95],
    [20000, 97],
    [60000, 99],
  ])('stands at %i ms at %f %%', (t, p) => {
    expect(pacedProgress(t)).toBeCloseTo(p);
  });

  it.each([
    [125, '02:05'],
    [299, '04:59'],
    [0, '00:00'],
  ])('reads %i s as %s', (s, text) => {
    expect(countdownText(s)).toBe(text);
  });
});

describe('texts', () => {
  it.each(['label', 'available', 'unavailable'])('has setup.trust_root.platform_hsm.%s in both tables', (leaf) => {
    for (const table of [TABLES.en, TABLES.de]) expect(table.get(`setup.trust_root.platform_hsm.${leaf}`)).toBeTruthy();
  });
});

function setupShell(setupPin: () => unknown) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_trust_root_options: () => ({
      options: [{ kind: 'platform_hsm', label: 'setup.trust_root.platform_hsm.label', available: true, reason: 'setup.trust_root.platform_hsm.available', isBeta: false, selected: false }],
      recommendedKind: 'platform_hsm',
    }),
    set_primary_trust_root: () => null,
    validate_new_pin_policy: (args) => {
      const pin = (args as { pin: string }).pin;
      return { valid: /^\d{6,8}$/.test(pin), reason: null, minDigits: 6, maxDigits: 8 };
    },
    setup_pin: setupPin,
  });
}

describe('PIN refusal reasons', () => {
  const de: TranslateFn = (key, params) => translate('de', key, params);
  const en: TranslateFn = (key, params) => translate('en', key, params);
  it.each([
    ['PIN must have at least 6 digits', 'Your PIN needs at least 6 digits.', 'Deine PIN braucht mindestens 6 Ziffern.'],
    ['PIN must have at most 8 digits', 'Your PIN can have at most 8 digits.', 'Deine PIN darf höchstens 8 Ziffern haben.'],
    ['PIN must contain digits only', 'Your PIN may contain digits only.', 'Deine PIN darf nur Ziffern enthalten.'],
    ['Too simple — no sequences or repetitions', 'Too simple — no sequences or repetitions.', 'Zu einfach — keine Folgen oder Wiederholungen.'],
    ['setup.error_pin_policy', translate('en', 'setup.error_pin_policy'), translate('de', 'setup.error_pin_policy')],
    ['A sentence of a newer back end', 'A sentence of a newer back end', 'A sentence of a newer back end'],
  ])('shows %s in both languages', (reason, english, german) => {
    expect(pinReasonText(en, reason)).toBe(english);
    expect(pinReasonText(de, reason)).toBe(german);
  });
});

describe('set-up page', () => {
  it('takes the PIN twice, paces the saving below 100 % and leaves 2 s after success', async () => {
    const saved = deferred();
    const shell = setupShell(() => saved.promise);
    mountAt('/setup', <SetupPage />);
    await advance();
    expect(screen.getByText('This computer (Secure Enclave/TPM)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await advance();
    expect(shell.callsOf('set_primary_trust_root')).toEqual([{ kind: 'platform_hsm' }]);
    press('1', '3', '5', '7', '9', '0', '1', '2', '3'); // the ninth digit is ignored
    press('Delete last digit', 'Delete last digit');
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await advance();
    expect(screen.getByText('Confirm PIN')).toBeTruthy();
    const setPin = screen.getByRole<HTMLButtonElement>('button', { name: 'Set PIN' });
    press('1', '3', '5', '7', '9');
    expect(setPin.disabled).toBe(true);
    press('0');
    expect(setPin.disabled).toBe(false);
    fireEvent.click(setPin);
    await advance(10_000);
    expect(pct()).toBe(95);
    await advance(50_000);
    expect(pct()).toBeLessThanOrEqual(99);
    expect(shell.callsOf('setup_pin')).toEqual([{ pin: '135790' }]);
    saved.resolve(null);
    await advance();
    expect(pct()).toBe(100);
    await advance(1999);
    expect(where()).toBe('/setup');
    await advance(1);
    expect(where()).toBe('/');
  });

  it('shakes and empties a different confirmation; a failed save returns to the confirm step', async () => {
    setupShell(() => {
      throw new Failure('TPM_ERROR', 'chip busy');
    });
    mountAt('/setup', <SetupPage />);
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await advance();
    press('1', '1', '1', '1', '1', '1');
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await advance();
    press('2', '2', '2', '2', '2', '2');
    fireEvent.click(screen.getByRole('button', { name: 'Set PIN' }));
    await advance();
    expect(screen.getByRole('alert').textContent).toBe('The PINs do not match.');
    expect(document.querySelector('.vk-pindots')!.getAttribute('data-count')).toBe('0');
    press('1', '1', '1', '1', '1', '1');
    fireEvent.click(screen.getByRole('button', { name: 'Set PIN' }));
    await advance();
    expect(screen.getByText('Confirm PIN')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('The PIN could not be saved.');
    await advance(5000);
    expect(screen.getByRole('alert').textContent).toBe('The PIN could not be saved.'); // it stays
  });

  it('shows an unavailable chip as not available and keeps Next disabled', async () => {
    installFakeShell({
      get_locale_pref: () => 'en',
      get_trust_root_options: () => ({
        options: [{ kind: 'platform_hsm', label: 'setup.trust_root.platform_hsm.label', available: false, reason: 'setup.trust_root.platform_hsm.unavailable', selected: false }],
        recommendedKind: 'platform_hsm',
      }),
    });
    mountAt('/setup', <SetupPage />);
    await advance();
    expect(screen.getByText('Not available on this device.')).toBeTruthy();
    expect(screen.getByText('Not available')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Next' }).disabled).toBe(true);
  });
});

describe('PIN page', () => {
  it('counts a lockout down from 02:05 and asks the back end afresh at zero', async () => {
    let reads = 0;
    installFakeShell({
      get_locale_pref: () => 'en',
      get_lockout_status: () => {
        reads += 1;
        return reads <= 2 ? { isLocked: true, remainingSeconds: reads === 1 ? 125 : 2, failedAttempts: 5 } : { isLocked: false, remainingSeconds: 0, failedAttempts: 5 };
      },
    });
    mountAt('/unlock', <UnlockPage />);
    await advance();
    expect(screen.getByTestId('lockout-countdown').textContent).toBe('02:05');
    expect(screen.getByText('Too many failed attempts (5)')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '1' }).disabled).toBe(true);
    await advance(1000);
    expect(screen.getByTestId('lockout-countdown').textContent).toBe('02:04');
    await advance(124_000);
    // The cached status would have answered the first lockout again; the back end holds a new one.
    expect(reads).toBe(2);
    expect(screen.getByTestId('lockout-countdown').textContent).toBe('00:02');
    await advance(2000);
    expect(reads).toBe(3);
    expect(screen.queryByTestId('lockout-countdown')).toBeNull();
  });

  it('counts a false format answer as a wrong PIN but not a failing command', async () => {
    // The live checks answer true; the check on "Unlock" gives the next planned answer.
    const onUnlock: ('false' | 'fail')[] = [];
    let pressed = false;
    installFakeShell({
      get_locale_pref: () => 'en',
      get_lockout_status: () => ({ isLocked: false, remainingSeconds: 0, failedAttempts: 1 }),
      validate_pin_format: () => {
        if (!pressed) return true;
        const next = onUnlock.shift();
        if (next === 'fail') throw new Failure('INTERNAL', 'broken');
        return false;
      },
      store_pin_for_derivation: () => null,
    });
    mountAt('/unlock', <UnlockPage />);
    await advance();
    // Back from a failed sign-in there is no message, but the count recorded so far is shown.
    expect(screen.getByTestId('failed-attempts').textContent).toBe('Failed attempts: 1 of 5');
    const tryPin = async (answer: 'false' | 'fail') => {
      pressed = false;
      press('1', '2', '3', '4', '5', '6');
      await advance();
      onUnlock.push(answer);
      pressed = true;
      fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
      await advance();
    };
    await tryPin('false');
    expect(screen.getByRole('alert').textContent).toBe('Wrong PIN (2/5)');
    expect(document.querySelector('.vk-pindots')!.getAttribute('data-count')).toBe('0');
    await advance(2500);
    expect(screen.getByTestId('failed-attempts').textContent).toBe('Failed attempts: 2 of 5');
    await tryPin('fail');
    expect(screen.getByRole('alert').textContent).toBe('Authentication failed (2/5)');
    expect(where()).toBe('/unlock');
  });

  it('hands a well-formed PIN over and goes to the unlocking page', async () => {
    const shell = installFakeShell({
      get_locale_pref: () => 'en',
      get_lockout_status: () => ({ isLocked: false, remainingSeconds: 0, failedAttempts: 0 }),
      validate_pin_format: () => true,
      store_pin_for_derivation: () => null,
    });
    mountAt('/unlock', <UnlockPage />);
    await advance();
    press('1', '3', '5', '7', '9', '0');
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await advance();
    expect(shell.callsOf('store_pin_for_derivation')).toEqual([{ pin: '135790' }]);
    expect(where()).toBe('/unlocking');
  });
});
