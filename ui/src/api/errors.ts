// Turns a failure from the back end into a code, a raw message and keys of the text tables. Pages
// show their own translated texts; only a diagnostic build shows the back end's message.

export interface CommandFailure {
  code: string;
  message: string;
}

export function isCommandFailure(error: unknown): error is CommandFailure {
  return (
    typeof error === 'object' &&
    error !== null &&
    typeof (error as CommandFailure).code === 'string' &&
    typeof (error as CommandFailure).message === 'string'
  );
}

export function getRawErrorMessage(error: unknown): string {
  if (typeof error === 'string') return error.trim();
  if (isCommandFailure(error)) return error.message.trim();
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message.trim();
  }
  return '';
}

export function getErrorCode(error: unknown): string | null {
  if (!isCommandFailure(error)) return null;
  const code = error.code.trim();
  return code ? code.toUpperCase() : null;
}

export function errorCodeOf(error: unknown): string {
  return isCommandFailure(error) ? error.code : '';
}

export function getHwErrorCode(error: unknown): string | null {
  const code = getErrorCode(error);
  return code !== null && code.startsWith('HW_') ? code : null;
}

const DIAGNOSTIC_MESSAGE_LIMIT = 200;

/** The page's own fallback text; a diagnostic build shows the raw message (cut) instead. */
export function getErrorMessage(error: unknown, fallback: string, diagnostic = isDiagnosticBuild()): string {
  if (!diagnostic) return fallback;
  const raw = getRawErrorMessage(error);
  return raw ? Array.from(raw).slice(0, DIAGNOSTIC_MESSAGE_LIMIT).join('') : fallback;
}

export function isDiagnosticBuild(): boolean {
  return import.meta.env.VITE_VK_DIAGNOSTIC === '1';
}

const codeIs = (code: string) => (error: unknown) => getErrorCode(error) === code;
const hwCodeIs = (code: string) => (error: unknown) => getHwErrorCode(error) === code;
const messageHas = (fragment: string) => (error: unknown) =>
  getRawErrorMessage(error).toLowerCase().includes(fragment);

export const isInvalidPassword = codeIs('INVALID_PASSWORD');
export const isFido2PinRequired = codeIs('FIDO2_PIN_REQUIRED');
export const isRequiresOnline = codeIs('REQUIRES_ONLINE');
export const isRequiresUpdate = codeIs('REQUIRES_UPDATE');

export const isHwCredentialNotFound = hwCodeIs('HW_CREDENTIAL_NOT_FOUND');
export const isHwNoDevice = hwCodeIs('HW_NO_DEVICE');
export const isHwNoHostWindow = hwCodeIs('HW_NO_HOST_WINDOW');
export const isHwPinInvalidLength = hwCodeIs('HW_PIN_INVALID_LENGTH');
export const isHwPinLocked = hwCodeIs('HW_PIN_LOCKED');
export const isHwPinWrong = hwCodeIs('HW_PIN_WRONG');
export const isHwRefused = hwCodeIs('HW_REFUSED');
export const isHwTimeout = hwCodeIs('HW_TIMEOUT');
export const isHwUserCancelled = hwCodeIs('HW_USER_CANCELLED');

export const isPendingPinExpiredError = messageHas('no pin stored or pin expired');
export const isPinVerificationRequired = messageHas('pin verification required');

/** A failure that means the session is gone: dialogs stop and hand back to their caller. */
export function isNotAuthenticated(error: unknown): boolean {
  return getRawErrorMessage(error).includes('Not authenticated');
}

export function cloudCarrierErrorKey(error: unknown): string | null {
  return getRawErrorMessage(error).toUpperCase().includes('CARRIER_IN_CLOUD')
    ? 'landing.error_carrier_in_cloud'
    : null;
}

const UNLOCK_BY_MESSAGE: [string, string][] = [
  ['no pin stored or pin expired', 'error.unlock.pin_expired'],
  ['mobile confirmation required before unlock', 'error.unlock.mobile_confirmation_required'],
  ['no mobile key paired', 'error.unlock.no_mobile_paired'],
  ['no hmac key stored', 'error.unlock.mobile_pairing_incomplete'],
  ['no active login challenge', 'error.unlock.no_active_login_challenge'],
  ['challenge expired', 'error.unlock.challenge_expired'],
  ['invalid response code', 'error.unlock.invalid_response_code'],
  ['hardware-key confirmation required before unlock', 'error.unlock.usb_confirmation_required'],
  ['open your login-stego file first', 'error.unlock.open_login_stego_first'],
  ['hardware key not found', 'error.unlock.hardware_key_not_found'],
  ['strict usb unlock challenge required', 'error.unlock.strict_usb_challenge_required'],
  ['authentication failed', 'error.unlock.authentication_failed'],
];

/** The text key for a failure during sign-in. */
export function getUnlockFlowErrorKey(error: unknown, fallback: string): string {
  const code = getErrorCode(error);
  if (code === 'HARDWARE_REQUIRED') return 'error.unlock.hardware_required';
  if (code === 'REQUIRES_ONLINE') return 'error.unlock.requires_online';
  if (code === 'REQUIRES_UPDATE') return 'error.unlock.requires_update';
  const raw = getRawErrorMessage(error).toLowerCase();
  for (const [fragment, key] of UNLOCK_BY_MESSAGE) {
    if (raw.includes(fragment)) return key;
  }
  return fallback;
}

const CREATE_BY_MESSAGE: [string[], string][] = [
  [['already contains a login-stego'], 'landing.error_file_has_stego'],
  [['already contains a vornakite vault'], 'landing.error_file_has_vault'],
  [['too small', 'larger photo'], 'landing.error_create_stego_capacity'],
  [['too large'], 'landing.error_carrier_too_large'],
  [['operation unavailable'], 'landing.error_create_stego_unavailable'],
  [
    ['no hardware trust root', 'secure enclave', 'hardware trust root'],
    'landing.error_create_stego_hardware',
  ],
];

/** The text key for a failure while creating a login picture. */
export function getCreateLoginStegoErrorKey(error: unknown, fallback: string): string {
  const code = getErrorCode(error);
  const raw = getRawErrorMessage(error).toLowerCase();
  if (code === 'REQUIRES_ONLINE') return 'landing.error_create_stego_online';
  if (raw.includes('carrier_in_cloud')) return 'landing.error_carrier_in_cloud';
  if (code === 'INSUFFICIENT_CAPACITY') return 'landing.error_create_stego_capacity';
  if (code === 'HARDWARE_REQUIRED' || code === 'CRYPTO_ERROR') {
    return 'landing.error_create_stego_hardware';
  }
  if (code === 'VALIDATION_ERROR' || code === null) {
    for (const [fragments, key] of CREATE_BY_MESSAGE) {
      if (fragments.some((f) => raw.includes(f))) return key;
    }
  }
  return fallback;
}
