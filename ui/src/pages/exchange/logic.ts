// Rules of the transfer page that do not depend on rendering.
import { getRawErrorMessage } from '../../api';

export const MIN_PASSPHRASE = 12;

const SKIP_REASON_KEYS: Record<string, string> = {
  already_here: 'exchange_page.reason_already_here',
  duplicate_in_batch: 'exchange_page.reason_duplicate_in_batch',
  missing_field: 'exchange_page.reason_missing_field',
  unusable_totp: 'exchange_page.reason_unusable_totp',
  invalid_note: 'exchange_page.reason_invalid_note',
  invalid_checklist: 'exchange_page.reason_invalid_checklist',
  invalid_wallet: 'exchange_page.reason_invalid_wallet',
  unusable_wallet: 'exchange_page.reason_invalid_wallet',
  limit_exceeded: 'exchange_page.reason_limit_exceeded',
  newer_version_required: 'exchange_page.reason_newer_version_required',
};

/** The text key of a skip reason, or none for a reason this page does not know. */
export function skipReasonKey(reason: string): string | null {
  return Object.hasOwn(SKIP_REASON_KEYS, reason) ? SKIP_REASON_KEYS[reason] : null;
}

// Checked in this order: the first code the back end's message holds wins.
const ERROR_CODES: readonly (readonly [string, string])[] = [
  ['EXCHANGE_TOO_MANY_ENTRIES', 'exchange_page.err_too_many'],
  ['EXCHANGE_TOO_LARGE', 'exchange_page.err_too_large'],
  ['EXCHANGE_NOTHING_TO_EXPORT', 'exchange_page.err_nothing_to_export'],
  ['EXCHANGE_NEWER_VERSION_REQUIRED', 'exchange_page.err_newer_version'],
  ['EXCHANGE_CURRENT_PASSWORD_INVALID', 'exchange_page.err_vault_password'],
  ['EXCHANGE_PASSPHRASE_TOO_SHORT', 'exchange_page.err_passphrase_short'],
];

export function exchangeErrorKey(error: unknown): string | null {
  const raw = getRawErrorMessage(error);
  for (const [code, key] of ERROR_CODES) if (raw.includes(code)) return key;
  return null;
}

export function canSeal(passphrase: string, currentPassword: string, sealing: boolean): boolean {
  return !sealing && passphrase.length >= MIN_PASSPHRASE && currentPassword.length > 0;
}

/** The default name of a saved package: the same German name in both languages, UTC date. */
export function exchangeFileName(now: Date): string {
  return `VornaKite-Austausch-${now.toISOString().slice(0, 10)}.vkexchange`;
}

export const COUNT_FIELDS = ['passwords', 'totp', 'notes', 'checklists', 'wallets', 'contacts'] as const;
export type CountField = (typeof COUNT_FIELDS)[number];

export interface SkippedItem {
  family: string;
  label: string;
  reason: string;
}

export interface Preview {
  packageId: string;
  counts: Record<CountField, number>;
  skipped: SkippedItem[];
}

export function toPreview(value: unknown): Preview {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const counts = {} as Record<CountField, number>;
  for (const f of COUNT_FIELDS) {
    const n = v[f];
    counts[f] = typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
  }
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  const skipped = Array.isArray(v.skipped)
    ? v.skipped
        .filter((s): s is Record<string, unknown> => typeof s === 'object' && s !== null)
        .map((s) => ({ family: text(s.family), label: text(s.label), reason: text(s.reason) }))
    : [];
  return { packageId: text(v.packageId), counts, skipped };
}

export function previewTotal(preview: Preview): number {
  return COUNT_FIELDS.reduce((sum, f) => sum + preview.counts[f], 0);
}

/** The names left behind by an export, as a list of texts. */
export function leftBehindNames(value: unknown): string[] {
  if (typeof value !== 'object' || value === null) return [];
  const list = (value as Record<string, unknown>).leftBehind;
  return Array.isArray(list) ? list.map((n) => String(n)) : [];
}
