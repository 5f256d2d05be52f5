// Rules of the settings page that do not depend on rendering.

import { STRICT_HOST_MATCHING_AVAILABLE } from '../../features';

export { STRICT_HOST_MATCHING_AVAILABLE };

export const AUTO_LOCK_CHOICES: readonly number[] = [1, 5, 10, 15, 30, 60];

export const DEFAULT_CLIPBOARD_DELAY = 30;

// The maker's addresses; a build may set its own.
export const MAKER_WEBSITE: string = import.meta.env.VITE_VK_MAKER_WEBSITE || 'https://vornakite.example';
export const MAKER_NAME: string = import.meta.env.VITE_VK_MAKER_NAME || 'VornaKite';

export interface SettingsValues {
  autoLockMinutes: number | null;
  clearClipboard: boolean;
  clipboardClearSeconds: number | null;
  strictHostMatching: boolean;
}

export function toSettings(value: unknown): SettingsValues | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  return {
    autoLockMinutes: num(v.autoLockMinutes),
    clearClipboard: v.clearClipboard === true,
    clipboardClearSeconds: num(v.clipboardClearSeconds),
    strictHostMatching: v.strictHostMatching === true,
  };
}

/** The delay sent along with the clipboard switch: the stored one, 30 s when there is none. */
export function clipboardDelay(values: SettingsValues): number {
  return values.clipboardClearSeconds ?? DEFAULT_CLIPBOARD_DELAY;
}

/** What the strict switch shows: always off while the feature is not available. */
export function strictSwitchShown(values: SettingsValues, available = STRICT_HOST_MATCHING_AVAILABLE): { checked: boolean; disabled: boolean } {
  return available ? { checked: values.strictHostMatching, disabled: false } : { checked: false, disabled: true };
}

export interface HardwareKey {
  id: string;
  name: string;
  keyType: string;
  connected: boolean;
  registered: boolean;
  sealed: boolean;
}

export function toHardwareKeys(value: unknown): HardwareKey[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((k): k is Record<string, unknown> => typeof k === 'object' && k !== null)
    .map((k) => ({
      id: typeof k.id === 'string' ? k.id : '',
      name: typeof k.name === 'string' ? k.name : '',
      keyType: typeof k.keyType === 'string' ? k.keyType : '',
      connected: k.connected === true,
      registered: k.registered === true,
      sealed: k.sealed === true,
    }));
}

/** The id part of a key's line: only for a registered key that has an id. */
export function keyIdSuffix(key: Pick<HardwareKey, 'id' | 'registered'>): string {
  return key.registered && key.id ? ` • ID: ${key.id.slice(0, 8)}...` : '';
}

export type UpdateStatus = 'UpToDate' | 'Available' | 'Error';

export interface UpdateResult {
  status: UpdateStatus;
  version?: string;
  message?: string;
}

export function toUpdateResult(value: unknown): UpdateResult {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const status: UpdateStatus = v.status === 'UpToDate' || v.status === 'Available' ? v.status : 'Error';
  return {
    status,
    version: typeof v.version === 'string' ? v.version : undefined,
    message: typeof v.message === 'string' ? v.message : undefined,
  };
}

const UPDATE_ERROR_KEYS: Record<string, string> = {
  'Server unreachable.': 'update.error_connection',
  'Update service not available.': 'update.error_service',
  'Update verification failed.': 'update.error_verification',
};

/** The card's line for an answer: a text key with its parameters, or a message shown as it stands. */
export function updateLine(result: UpdateResult): { key: string; params?: Record<string, string> } | { text: string } {
  if (result.status === 'UpToDate') return { key: 'update.up_to_date' };
  if (result.status === 'Available') return { key: 'update.available', params: { version: result.version ?? '' } };
  if (!result.message) return { key: 'update.error' };
  const key = UPDATE_ERROR_KEYS[result.message];
  return key ? { key } : { text: result.message };
}

/** Hours and minutes of the last check, two digits each, in the interface language's form. */
export function formatCheckedTime(at: Date, locale: string): string {
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { hour: '2-digit', minute: '2-digit' }).format(at);
}

/** The maker's contact page for the interface language. */
export function contactUrl(locale: string, website = MAKER_WEBSITE): string {
  return website.replace(/\/+$/, '') + (locale === 'de' ? '/de/kontakt' : '/en/contact');
}
