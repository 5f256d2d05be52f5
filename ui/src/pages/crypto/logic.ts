// Rules of the crypto wallets page that do not depend on rendering.

export const LEGACY_CONSENT_KEY = 'vk.crypto.balanceConsent.v1';
export const BALANCE_BATCH = 10;
export const ADDRESS_PAGE = 5;
export const ETH_CHAIN_ID = 1;

const WEI_PER_ETH = 10n ** 18n;

/** The ETH amount of a wei value, or none for a value that is no non-negative integer. */
export function weiToEth(wei: unknown): string | null {
  let value: bigint;
  if (typeof wei === 'string' && /^\d+$/.test(wei.trim())) value = BigInt(wei.trim());
  else if (typeof wei === 'number' && Number.isSafeInteger(wei) && wei >= 0) value = BigInt(wei);
  else if (typeof wei === 'bigint' && wei >= 0n) value = wei;
  else return null;
  const whole = value / WEI_PER_ETH;
  const digits = (value % WEI_PER_ETH).toString().padStart(18, '0').slice(0, 6);
  if (/^0+$/.test(digits)) return whole.toString();
  return `${whole}.${digits.replace(/0+$/, '')}`;
}

/** An address shortened for lists: 14 characters or fewer whole, else 8 … 6. */
export function shortAddress(address: string): string {
  const chars = Array.from(address);
  if (chars.length <= 14) return address;
  return `${chars.slice(0, 8).join('')}…${chars.slice(-6).join('')}`;
}

export function batches<T>(items: readonly T[], size = BALANCE_BATCH): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

/** The format a scanned code names: up to its first "/", at most 48 characters, for "ur:" codes only. */
export function detectedFormat(code: string): string {
  const trimmed = code.trim();
  if (!/^ur:/i.test(trimmed)) return '—';
  const slash = trimmed.indexOf('/');
  return Array.from(slash < 0 ? trimmed : trimmed.slice(0, slash))
    .slice(0, 48)
    .join('');
}

/** Pasted QR data: parts separated by white space, empty ones dropped. */
export function splitPasted(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

/** The value sent as `acknowledged`: true only when the preview needs it and the box is ticked. */
export function acknowledgedFlag(needsAcknowledgment: boolean, ticked: boolean): boolean {
  return needsAcknowledgment && ticked;
}

export function canConfirmImport(needsAcknowledgment: boolean, ticked: boolean, importing: boolean): boolean {
  return !importing && (!needsAcknowledgment || ticked);
}

export interface BalanceRow {
  amount: string | null;
  confirmed: boolean;
}

/** Balances by lower-cased address from one answer of the balance query. */
export function readBalances(answer: unknown): Map<string, BalanceRow> {
  const out = new Map<string, BalanceRow>();
  if (!Array.isArray(answer)) return out;
  for (const row of answer) {
    if (typeof row !== 'object' || row === null) continue;
    const r = row as Record<string, unknown>;
    if (typeof r.address !== 'string') continue;
    const confirmed = r.status === 'confirmed' && r.wei !== null && r.wei !== undefined;
    const amount = confirmed ? weiToEth(r.wei) : null;
    out.set(r.address.toLowerCase(), { amount, confirmed: confirmed && amount !== null });
  }
  return out;
}

/** Progress of the transfer: share of the bar between 0 and 1. */
export function progressShare(received: number, expected: number | null): number {
  if (expected === null || expected <= 0) return received > 0 ? 1 : 0;
  return Math.min(1, received / expected);
}

export interface ScanAnswer {
  accepted: boolean;
  received: number;
  expected: number | null;
  complete: boolean;
  preview: ImportPreview | null;
}

export interface ImportPreview {
  deviceName: string | null;
  officiallySupported: boolean;
  needsAcknowledgment: boolean;
  skippedNonEvm: number;
  accounts: { label: string; firstAddress: string }[];
}

export function toScanAnswer(value: unknown): ScanAnswer {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const p = typeof v.importPreview === 'object' && v.importPreview !== null ? (v.importPreview as Record<string, unknown>) : null;
  return {
    accepted: v.accepted === true,
    received: typeof v.receivedParts === 'number' ? v.receivedParts : 0,
    expected: typeof v.expectedParts === 'number' ? v.expectedParts : null,
    complete: v.complete === true,
    preview: p
      ? {
          deviceName: typeof p.deviceName === 'string' ? p.deviceName : null,
          officiallySupported: p.officiallySupported === true,
          needsAcknowledgment: p.needsAcknowledgment === true,
          skippedNonEvm: typeof p.skippedNonEvm === 'number' ? p.skippedNonEvm : 0,
          accounts: Array.isArray(p.accounts)
            ? p.accounts
                .filter((a): a is Record<string, unknown> => typeof a === 'object' && a !== null)
                .map((a) => ({ label: typeof a.label === 'string' ? a.label : '', firstAddress: typeof a.firstAddress === 'string' ? a.firstAddress : '' }))
            : [],
        }
      : null,
  };
}

export interface WalletAccount {
  id: string;
  label: string;
  firstAddress: string;
  officiallySupported: boolean;
  canDerive: boolean;
}

export function toAccounts(value: unknown): WalletAccount[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((a): a is Record<string, unknown> => typeof a === 'object' && a !== null)
    .map((a) => ({
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- an identifier may come as a number
      id: String(a.id ?? ''),
      label: typeof a.label === 'string' ? a.label : '',
      firstAddress: typeof a.firstAddress === 'string' ? a.firstAddress : '',
      officiallySupported: a.officiallySupported === true,
      canDerive: a.canDerive === true,
    }));
}

/**
 * Feeds pasted or decoded parts one after another until the export is complete or a call fails.
 * A complete answer ends the back end's scan, so nothing is sent after it.
 */
export async function feedParts(
  parts: readonly string[],
  send: (part: string) => Promise<unknown>,
  onAnswer: (answer: ScanAnswer) => void,
): Promise<'complete' | 'incomplete'> {
  for (const part of parts) {
    const answer = toScanAnswer(await send(part));
    onAnswer(answer);
    if (answer.complete) return 'complete';
  }
  return 'incomplete';
}
