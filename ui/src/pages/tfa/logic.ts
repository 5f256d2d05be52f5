// The two-factor page's rules that need no rendering.
import { totpSecondsLeft, totpTimeStep } from '../../entries/totpTime';

export interface TotpAccount {
  id: string;
  name: string;
  issuer: string;
  code: string;
  remainingSeconds: number;
  period: number;
  domain: string;
  domainAutoDetected: boolean;
  isFavorite: boolean;
  createdAt: string;
}

export type SortKey = 'favorites' | 'alphabetic' | 'newest';

/** Seconds left at or below which a click waits for the next code instead of copying. */
export const COPY_WAIT_SECONDS = 5;

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function toAccounts(raw: unknown): TotpAccount[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((r): r is Record<string, unknown> => r !== null && typeof r === 'object' && typeof (r as Record<string, unknown>).id === 'string')
    .map((r) => ({
      id: r.id as string,
      name: str(r.name),
      issuer: str(r.issuer),
      code: typeof r.code === 'string' && r.code !== '' ? r.code : '000000',
      remainingSeconds: typeof r.remainingSeconds === 'number' ? r.remainingSeconds : 30,
      period: typeof r.period === 'number' ? r.period : 30,
      domain: str(r.domain),
      domainAutoDetected: r.domainAutoDetected === true,
      isFavorite: r.isFavorite === true,
      createdAt: str(r.createdAt),
    }));
}

/** The distinct periods in use, ascending; [30] without accounts. */
export function periodsInUse(accounts: readonly TotpAccount[]): number[] {
  if (accounts.length === 0) return [30];
  const set = new Set(accounts.map((a) => (a.period > 0 ? a.period : 30)));
  return [...set].sort((a, b) => a - b);
}

/** One text of the time steps of every period; a change means a code rolled over. */
export function stepText(periods: readonly number[], nowMs: number): string {
  return periods.map((p) => totpTimeStep(p, nowMs)).join(',');
}

export function secondsLeft(period: number, nowMs: number): number {
  return totpSecondsLeft(period, nowMs);
}

export type Urgency = 'red' | 'yellow' | 'green';
export function urgency(left: number): Urgency {
  return left <= 5 ? 'red' : left <= 10 ? 'yellow' : 'green';
}

/** Whether a click copies at once or waits for the next code. */
export function copyWaits(left: number): boolean {
  return left <= COPY_WAIT_SECONDS;
}

/** 32-bit FNV-1a over UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

/** The avatar hue of an issuer. */
export function issuerHue(issuer: string): number {
  const key = issuer.trim().toLowerCase();
  return key === '' ? 160 : fnv1a(key) % 360;
}

export function avatarColor(issuer: string): string {
  return `hsl(${issuerHue(issuer)}, 55%, 45%)`;
}

export function avatarText(account: Pick<TotpAccount, 'issuer' | 'name'>): string {
  return (account.issuer || account.name).slice(0, 2).toUpperCase();
}

/** The code as shown: first three characters, a space, the rest. */
export function displayCode(code: string): string {
  return code.length > 3 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function matchesSearch(a: TotpAccount, search: string): boolean {
  const q = search.toLowerCase();
  return !q || [a.name, a.issuer, a.domain].some((v) => v.toLowerCase().includes(q));
}

function dateValue(s: string): number {
  const v = Date.parse(s);
  return Number.isNaN(v) ? 0 : v;
}

export function sortAccounts(list: readonly TotpAccount[], key: SortKey, locale: string): TotpAccount[] {
  const byName = (a: TotpAccount, b: TotpAccount) => a.name.localeCompare(b.name, locale);
  const out = [...list];
  if (key === 'favorites') out.sort((a, b) => Number(b.isFavorite) - Number(a.isFavorite) || byName(a, b));
  else if (key === 'alphabetic') out.sort(byName);
  else out.sort((a, b) => dateValue(b.createdAt) - dateValue(a.createdAt));
  return out;
}

/** A key as the back end takes it: no white space, capitals. */
export function normaliseSecret(text: string): string {
  return text.replace(/\s+/g, '').toUpperCase();
}

export function isOtpauthText(text: string): boolean {
  return text.trim().toLowerCase().startsWith('otpauth://');
}

export interface AddForm {
  name: string;
  secret: string;
  issuer: string;
  digits: number;
  period: number;
  algorithm: string;
  domain: string;
  domainAutoDetected: boolean;
  raw: string;
}

export const EMPTY_FORM: AddForm = {
  name: '',
  secret: '',
  issuer: '',
  digits: 6,
  period: 30,
  algorithm: 'SHA1',
  domain: '',
  domainAutoDetected: false,
  raw: '',
};

/** The form after `parse_totp_import` read a key. */
export function applyImport(form: AddForm, result: unknown): AddForm {
  const r = (result && typeof result === 'object' ? result : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : d);
  return {
    ...form,
    name: text(r.name) ?? form.name,
    issuer: text(r.issuer) ?? form.issuer,
    domain: text(r.domain) ?? form.domain,
    secret: typeof r.secret === 'string' ? r.secret : form.secret,
    digits: num(r.digits, form.digits),
    period: num(r.period, form.period),
    algorithm: text(r.algorithm) ?? 'SHA1',
    domainAutoDetected: r.domainAutoDetected === true,
  };
}

/** The `add_totp_secret` request of a form, or null when the name or key is missing. */
export function addRequest(form: AddForm): Record<string, unknown> | null {
  const secret = normaliseSecret(form.secret || form.raw);
  const name = form.name.trim();
  if (!name || !secret) return null;
  const request: Record<string, unknown> = {
    name,
    secret,
    issuer: form.issuer.trim() || name,
    digits: form.digits,
    period: form.period,
    algorithm: form.algorithm,
  };
  const domain = form.domain.trim();
  if (domain) request.domain = domain;
  if (form.domainAutoDetected) request.domainAutoDetected = true;
  return request;
}
