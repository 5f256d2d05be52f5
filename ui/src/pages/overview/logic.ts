// Figures of the overview and the security page, computed from the back end's answers.
import { countTotpCoverage, type TotpAccount } from '../../domain/domain';

/** A session start in milliseconds; the back end may give seconds. */
export function startedAtMs(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return value > 1e12 ? value : value * 1000;
}

export interface RelativeTimeKeys {
  justNow: string;
  minutes: string;
  hours: string;
  days: string;
}

/** The key and placeholders of a relative time ("{n} min ago" and so on). */
export function relativeTime(
  thenMs: number,
  nowMs: number,
  keys: RelativeTimeKeys,
  locale: string = 'en',
): { key: string; params?: Record<string, unknown> } {
  const minutes = Math.max(0, Math.floor((nowMs - thenMs) / 60_000));
  if (minutes < 1) return { key: keys.justNow };
  if (minutes < 60) return { key: keys.minutes, params: { n: minutes } };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: keys.hours, params: { n: hours } };
  const days = Math.floor(hours / 24);
  // The plural ending of "day": "Tagen" in German, "days" in English.
  return { key: keys.days, params: { n: days, suffix: days === 1 ? '' : locale === 'de' ? 'en' : 's' } };
}

export function parseTime(text: unknown): number | null {
  if (typeof text !== 'string' || text === '') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export interface OverviewEntry {
  id: string;
  name: string;
  username: string;
  url: string;
  entryType: string;
  strength: string;
  lastUsed: string;
  updatedAt: string;
  createdAt: string;
}

const s = (v: unknown) => (typeof v === 'string' ? v : '');

export function toOverviewEntries(value: unknown): OverviewEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => typeof e === 'object' && e !== null && typeof (e as Record<string, unknown>).id === 'string')
    .map((e) => ({
      id: e.id as string,
      name: s(e.name),
      username: s(e.username),
      url: s(e.url),
      entryType: s(e.entryType),
      strength: s(e.strength),
      lastUsed: s(e.lastUsed),
      updatedAt: s(e.updatedAt),
      createdAt: s(e.createdAt),
    }));
}

export const logins = (entries: OverviewEntry[]) => entries.filter((e) => e.entryType === 'login');

/** The share of strong logins among the rated ones, in whole percent, or null without any. */
export function securityPercent(entries: OverviewEntry[]): number | null {
  const rated = logins(entries).filter((e) => e.strength !== '' && e.strength !== 'none');
  if (rated.length === 0) return null;
  return Math.round((rated.filter((e) => e.strength === 'strong').length / rated.length) * 100);
}

const clamp = (n: number) => Math.min(100, Math.max(0, Math.round(n)));

export interface Score {
  strength: number;
  coverage: number;
  unique: number;
  total: number;
}

export function securityScore(
  entries: OverviewEntry[],
  accounts: TotpAccount[],
  reuse: { rated?: unknown; reused?: unknown } | null,
): Score | null {
  const list = logins(entries);
  if (list.length === 0) return null;
  const rated = list.filter((e) => e.strength !== 'none');
  const strength = rated.length === 0 ? 100 : clamp((rated.filter((e) => e.strength === 'strong').length / rated.length) * 100);
  const cov = countTotpCoverage(accounts, list);
  const coverage = clamp((cov.mit / cov.logins) * 100);
  const r = typeof reuse?.rated === 'number' ? reuse.rated : 0;
  const d = typeof reuse?.reused === 'number' ? reuse.reused : 0;
  const unique = r > 0 ? clamp(((r - d) / r) * 100) : 100;
  return { strength, coverage, unique, total: Math.round((strength + coverage + unique) / 3) };
}

function dayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export interface ActivityBucket {
  label: string;
  value: number;
  height: number;
}

/** Seven buckets, the six days before today and today, by the local calendar day. */
export function activityBuckets(
  entries: { updatedAt?: string; createdAt?: string }[],
  totps: { createdAt?: unknown }[],
  now: Date,
  locale: string,
): { buckets: ActivityBucket[]; total: number; top: string } {
  const days: Date[] = [];
  for (let i = 6; i >= 0; i -= 1) days.push(new Date(now.getFullYear(), now.getMonth(), now.getDate() - i, 12));
  const index = new Map(days.map((d, i) => [dayKey(d), i]));
  const values = new Array(7).fill(0) as number[];
  const add = (text: unknown) => {
    const t = parseTime(text);
    if (t === null) return;
    const i = index.get(dayKey(new Date(t)));
    if (i !== undefined) values[i] += 1;
  };
  for (const e of entries) add(e.updatedAt || e.createdAt);
  for (const t of totps) add(t.createdAt);
  const fmt = new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { weekday: 'short' });
  const max = Math.max(1, ...values);
  const buckets = days.map((d, i) => ({
    label: fmt.format(d),
    value: values[i],
    height: Math.max(6, Math.min(100, Math.round((values[i] / max) * 100))),
  }));
  const best = Math.max(...values);
  return { buckets, total: values.reduce((a, b) => a + b, 0), top: buckets[values.indexOf(best)].label };
}

export function recentLogins(entries: OverviewEntry[], count: number): OverviewEntry[] {
  const at = (e: OverviewEntry) => parseTime(e.lastUsed) ?? parseTime(e.updatedAt) ?? 0;
  return logins(entries)
    .sort((a, b) => at(b) - at(a))
    .slice(0, count);
}
