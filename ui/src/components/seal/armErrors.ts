import { getErrorCode, getRawErrorMessage } from '../../api';

const BY_CODE: [string[], string][] = [
  [['HW_NO_DEVICE'], 'login_seal.arm_error_no_device'],
  [['HW_MULTIPLE_DEVICES'], 'login_seal.arm_error_multiple'],
  [['HW_PIN_WRONG', 'HW_PIN_REQUIRED', 'HW_PIN_INVALID_LENGTH'], 'login_seal.arm_error_wrong_pin'],
  [['HW_PIN_LOCKED'], 'hardware_keys.errors.pin_locked'],
  [['HW_USER_CANCELLED', 'HW_TIMEOUT'], 'login_seal.arm_error_touch'],
  [['HW_COMMUNICATION', 'HW_CTAP', 'HW_REFUSED'], 'login_seal.arm_error_open'],
];

/** The error line of a failed arming; the first matching row wins. */
export function armErrorKey(error: unknown): string {
  const code = getErrorCode(error);
  for (const [codes, key] of BY_CODE) if (code !== null && codes.includes(code)) return key;
  const raw = getRawErrorMessage(error).toLowerCase();
  if (raw.includes('recovery phrase')) return 'login_seal.arm_error_wrong_phrase';
  if (raw.includes('not authenticated')) return 'login_seal.arm_error_session';
  return 'login_seal.arm_error';
}
