// Registrable domains in the interface, by the same rules and the same edition of the Public
// Suffix List as the back end, and the pairing of two-factor accounts with logins built on them.
import { SUFFIX_RULES } from './suffixRules.gen';

export interface SuffixSets {
  exact: Set<string>;
  wildcardParents: Set<string>;
  exceptions: Set<string>;
}

function normaliseRule(rule: string): string | null {
  // eslint-disable-next-line no-control-regex
  if (/^[\x00-\x7f]*$/.test(rule)) return rule.toLowerCase();
  try {
    return new URL(`https://${rule}/`).hostname || null;
  } catch {
    return null;
  }
}

/** Sorts rules into the three sets the lookup uses. */
export function buildSuffixSets(rules: readonly string[]): SuffixSets {
  const sets: SuffixSets = { exact: new Set(), wildcardParents: new Set(), exceptions: new Set() };
  for (const rule of rules) {
    let target = sets.exact;
    let text = rule;
    if (rule.startsWith('!')) {
      target = sets.exceptions;
      text = rule.slice(1);
    } else if (rule.startsWith('*.')) {
      target = sets.wildcardParents;
      text = rule.slice(2);
    }
    const normal = normaliseRule(text);
    if (normal !== null) target.add(normal);
  }
  return sets;
}

let listSets: SuffixSets | null = null;
function suffixSets(): SuffixSets {
  if (listSets === null) listSets = buildSuffixSets(SUFFIX_RULES);
  return listSets;
}

/** The host of a web address, lower case; a bare name is read as an https address. */
export function hostOf(text: unknown): string | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const trimmed = text.trim();
  const address = trimmed.includes('://') ? trimmed : `https://${trimmed}`;
  let host: string;
  try {
    host = new URL(address).hostname;
  } catch {
    return null;
  }
  host = host.toLowerCase();
  return host === '' ? null : host;
}

/** The registrable domain of a host under a rule set; the host is taken as it is. */
export function registrableDomainOfHost(host: string, sets: SuffixSets = suffixSets()): string {
  if (host.startsWith('[') || /^[0-9.]+$/.test(host)) return host;
  const bare = host.startsWith('www.') ? host.slice(4) : host;
  const labels = bare.split('.');
  const last = labels.length - 1;
  let cut = -1;
  for (let i = 0; i <= last && cut < 0; i += 1) {
    const candidate = labels.slice(i).join('.');
    if (sets.exceptions.has(candidate)) cut = i + 1;
    else if (sets.exact.has(candidate) || (i < last && sets.wildcardParents.has(labels.slice(i + 1).join('.')))) {
      cut = i;
    }
  }
  if (cut < 0) cut = labels.length === 1 ? 0 : labels.length - 1;
  return cut === 0 ? bare : labels.slice(cut - 1).join('.');
}

export function registrableDomainOf(text: unknown): string | null {
  const host = hostOf(text);
  return host === null ? null : registrableDomainOfHost(host);
}

export interface TotpAccount {
  name?: string | null;
  issuer?: string | null;
  domain?: string | null;
}

export type TotpPairing<A extends TotpAccount = TotpAccount> =
  | { kind: 'none' }
  | { kind: 'one'; entry: A }
  | { kind: 'ambiguous'; entries: A[] };

const norm = (value: unknown) => (typeof value === 'string' ? value.trim().toLowerCase() : '');

/** The two-factor account that belongs to a login, by registrable domain and then by name. */
export function pairTotpWithLogin<A extends TotpAccount>(
  accounts: readonly A[],
  login: { url?: string | null; username?: string | null },
): TotpPairing<A> {
  const loginDomain = registrableDomainOf(login.url);
  const candidates =
    loginDomain === null
      ? []
      : accounts.filter((a) => {
          const domain = typeof a.domain === 'string' ? a.domain.trim() : '';
          return domain !== '' && registrableDomainOf(domain) === loginDomain;
        });
  if (candidates.length === 0) return { kind: 'none' };
  if (candidates.length === 1) return { kind: 'one', entry: candidates[0] };
  const u = norm(login.username);
  if (u !== '') {
    const exact = candidates.filter((a) => norm(a.name) === u);
    if (exact.length === 1) return { kind: 'one', entry: exact[0] };
    const partial = candidates.filter((a) => {
      const n = norm(a.name);
      return n !== '' && ((u.length >= 3 && n.includes(u)) || (n.length >= 3 && u.includes(n)));
    });
    if (partial.length === 1) return { kind: 'one', entry: partial[0] };
  }
  return { kind: 'ambiguous', entries: candidates };
}

/** How many logins a two-factor account covers, by domain or by name. */
export function countTotpCoverage(
  accounts: readonly TotpAccount[],
  logins: readonly { name?: string | null; url?: string | null; username?: string | null }[],
): { logins: number; mit: number } {
  const names = new Set<string>();
  for (const a of accounts) {
    for (const v of [norm(a.name), norm(a.issuer)]) if (v) names.add(v);
  }
  let mit = 0;
  for (const login of logins) {
    if (pairTotpWithLogin(accounts, login).kind !== 'none' || names.has(norm(login.name))) mit += 1;
  }
  return { logins: logins.length, mit };
}
