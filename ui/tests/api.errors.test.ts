import { describe, expect, it } from 'vitest';
import {
  cloudCarrierErrorKey,
  errorCodeOf,
  getCreateLoginStegoErrorKey,
  getErrorCode,
  getErrorMessage,
  getHwErrorCode,
  getRawErrorMessage,
  getUnlockFlowErrorKey,
  isHwPinLocked,
  isPendingPinExpiredError,
} from '../src/api';

const fail = (code: string, message = '') => ({ code, message });

describe('failure helpers', () => {
  it('normalises the code but keeps the received one for errorCodeOf', () => {
    const e = fail('  invalid_password ', 'x');
    expect(getErrorCode(e)).toBe('INVALID_PASSWORD');
    expect(errorCodeOf(e)).toBe('  invalid_password ');
    expect(getErrorCode(fail('   '))).toBeNull();
    expect(getErrorCode('VAULT_LOCKED')).toBeNull();
    expect(getErrorCode({ code: 'X' })).toBeNull();
  });

  it.each<[unknown, string]>([
    ['  plain text  ', 'plain text'],
    [fail('X', ' msg '), 'msg'],
    [new Error(' boom '), 'boom'],
    [{ message: 42 }, ''],
    [null, ''],
    [17, ''],
  ])('reads the raw message of %j', (error, expected) => {
    expect(getRawErrorMessage(error)).toBe(expected);
  });

  it('shows the fallback unless diagnostic, and then at most 200 characters', () => {
    const long = fail('X', 'é'.repeat(300));
    expect(getErrorMessage(long, 'Fallback', false)).toBe('Fallback');
    expect(getErrorMessage(long, 'Fallback', true)).toBe('é'.repeat(200));
    expect(getErrorMessage(fail('X', '  '), 'Fallback', true)).toBe('Fallback');
  });

  it('recognises hardware codes and message fragments', () => {
    expect(getHwErrorCode(fail('hw_pin_locked'))).toBe('HW_PIN_LOCKED');
    expect(isHwPinLocked(fail('hw_pin_locked'))).toBe(true);
    expect(getHwErrorCode(fail('VAULT_LOCKED'))).toBeNull();
    expect(isPendingPinExpiredError('Error: No PIN stored or PIN expired')).toBe(true);
    expect(cloudCarrierErrorKey(fail('VALIDATION_ERROR', 'carrier_in_cloud: icloud'))).toBe('landing.error_carrier_in_cloud');
    expect(cloudCarrierErrorKey(fail('X', 'other'))).toBeNull();
  });

  it.each<[unknown, string]>([
    [fail('HARDWARE_REQUIRED', 'challenge expired'), 'error.unlock.hardware_required'],
    [fail('REQUIRES_UPDATE', 'authentication failed'), 'error.unlock.requires_update'],
    [fail('VALIDATION_ERROR', 'Challenge expired'), 'error.unlock.challenge_expired'],
    ['No PIN stored or PIN expired', 'error.unlock.pin_expired'],
    [fail('X', 'Hardware-key confirmation required before unlock'), 'error.unlock.usb_confirmation_required'],
    [fail('X', 'Authentication failed'), 'error.unlock.authentication_failed'],
    [fail('X', 'something else'), 'fallback.key'],
  ])('maps sign-in failure %j', (error, key) => {
    expect(getUnlockFlowErrorKey(error, 'fallback.key')).toBe(key);
  });

  it.each<[unknown, string]>([
    [fail('REQUIRES_ONLINE', 'too small'), 'landing.error_create_stego_online'],
    [fail('IO_ERROR', 'CARRIER_IN_CLOUD'), 'landing.error_carrier_in_cloud'],
    [fail('INSUFFICIENT_CAPACITY'), 'landing.error_create_stego_capacity'],
    [fail('crypto_error', 'x'), 'landing.error_create_stego_hardware'],
    [fail('VALIDATION_ERROR', 'File already contains a login-stego'), 'landing.error_file_has_stego'],
    ['Picture too large', 'landing.error_carrier_too_large'],
    [fail('VALIDATION_ERROR', 'use a larger photo'), 'landing.error_create_stego_capacity'],
    [fail('VALIDATION_ERROR', 'Operation unavailable'), 'landing.error_create_stego_unavailable'],
    [fail('VALIDATION_ERROR', 'No hardware trust root'), 'landing.error_create_stego_hardware'],
    [fail('IO_ERROR', 'too large'), 'fallback.key'],
  ])('maps creation failure %j', (error, key) => {
    expect(getCreateLoginStegoErrorKey(error, 'fallback.key')).toBe(key);
  });
});
