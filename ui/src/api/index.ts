// The API module: the whole contract between the pages and the back end. Pages call the wrappers
// exported here and never the invoke channel.
import { isDesktopShell, NATIVE_CORE_UNAVAILABLE } from '../bridge';
import { cachedInvoke } from './cache';
import { getErrorCode } from './errors';

export * from './commands.gen';
export * from './errors';
export { cachedInvoke, forgetCachedReads, CACHE_TTL_MS } from './cache';
export { isDesktopShell } from '../bridge';

export const CUSTOM_FIELD_KINDS = ['text', 'password', 'url', 'email', 'phone', 'date', 'address'] as const;
export type CustomFieldKind = (typeof CUSTOM_FIELD_KINDS)[number];

/** Code of a security key that lacks the hmac-secret extension. */
export const HW_HMAC_SECRET_UNSUPPORTED = 'HW_HMAC_SECRET_UNSUPPORTED';

export function loginStegoModeStealth(mode: unknown): boolean {
  return mode === 'paranoid';
}

export function vaultModeStealth(mode: unknown): boolean {
  return mode === 'paranoid';
}

/** Address of a preview stream of the file viewer, in the form the page's own origin can load. */
export function getPreviewStreamUrl(token: string, pageProtocol = window.location.protocol): string {
  const encoded = encodeURIComponent(token);
  return pageProtocol === 'http:' || pageProtocol === 'https:'
    ? `http://vornakite-preview.localhost/media/${encoded}`
    : `vornakite-preview://localhost/media/${encoded}`;
}

/** The TOTP code for a web address, or null when no entry matches it. */
export async function getTotpForUrl<T = unknown>(url: unknown): Promise<T | null> {
  try {
    return await cachedInvoke<T>('get_totp_for_url', { url });
  } catch (error) {
    if (getErrorCode(error) === 'TOTP_NOT_FOUND') return null;
    throw error;
  }
}

export function copySensitiveText<T = unknown>(text: unknown): Promise<T> {
  if (!isDesktopShell()) return Promise.reject(new Error(NATIVE_CORE_UNAVAILABLE));
  return cachedInvoke<T>('copy_sensitive_text', { text });
}

export function confirmHardwareLoginFactor<T = unknown>(authAttemptId: unknown, pin: unknown = ''): Promise<T> {
  return cachedInvoke<T>('confirm_hardware_login_factor', { pin, authAttemptId });
}

export function verifyLoginBackupFile<T = unknown>(path: unknown, phrase?: unknown): Promise<T> {
  return cachedInvoke<T>('verify_login_backup_file', { path, phrase: phrase ?? null });
}

export { GLYPHS, GLYPH_NAMES, glyphShapes } from './glyphs';
export type { Glyph, GlyphName, GlyphShape } from './glyphs';
