// The rail's entries and where a search hit of each kind leads.
import type { IconColor } from '../components/Icon';
import { CRYPTO_WALLETS_AVAILABLE } from '../features';

export interface NavEntry {
  labelKey: string;
  icon: string;
  color: IconColor;
  route: string;
  badgeKey?: string;
}

export interface NavGroup {
  labelKey: string;
  entries: NavEntry[];
}

/** The crypto feature flag of this build; while it is off the crypto entry carries a badge. */
export const CRYPTO_FEATURE_ENABLED = CRYPTO_WALLETS_AVAILABLE;

export const DASHBOARD_ROUTE = '/dashboard';

export const NAV_GROUPS: readonly NavGroup[] = [
  {
    labelKey: 'sidebar.section_main',
    entries: [
      { labelKey: 'sidebar.dashboard', icon: 'dash', color: 'blue', route: DASHBOARD_ROUTE },
      { labelKey: 'sidebar.passwords', icon: 'key', color: 'teal', route: '/dashboard/passwoerter' },
      { labelKey: 'sidebar.tfa', icon: 'clock', color: 'pink', route: '/dashboard/2fa' },
      { labelKey: 'sidebar.notes', icon: 'note', color: 'amber', route: '/dashboard/notizen' },
      { labelKey: 'sidebar.contacts', icon: 'user', color: 'sky', route: '/dashboard/adressbuch' },
      { labelKey: 'sidebar.wallets', icon: 'wallet', color: 'violet', route: '/dashboard/wallets' },
      {
        labelKey: 'sidebar.crypto',
        icon: 'gem',
        color: 'rose',
        route: '/dashboard/krypto',
        badgeKey: CRYPTO_FEATURE_ENABLED ? undefined : 'crypto.coming_soon_badge',
      },
    ],
  },
  {
    labelKey: 'sidebar.section_security',
    entries: [
      { labelKey: 'sidebar.vaults', icon: 'safe', color: 'em', route: '/dashboard/tresore' },
      { labelKey: 'sidebar.devices', icon: 'devices', color: 'sky', route: '/dashboard/geraete' },
      { labelKey: 'sidebar.security', icon: 'shield', color: 'gold', route: '/dashboard/sicherheit' },
      { labelKey: 'sidebar.backup', icon: 'save', color: 'teal', route: '/dashboard/backup' },
      { labelKey: 'sidebar.exchange', icon: 'transfer', color: 'rose', route: '/dashboard/exchange' },
    ],
  },
  {
    labelKey: 'sidebar.section_advanced',
    entries: [{ labelKey: 'sidebar.settings', icon: 'gear', color: 'slate', route: '/dashboard/settings' }],
  },
];

/** Whether a rail entry is the current one: the same path, or below it (not for the dashboard). */
export function isCurrentRoute(pathname: string, route: string): boolean {
  if (pathname === route) return true;
  if (route === DASHBOARD_ROUTE) return false;
  return pathname.startsWith(route);
}

export interface HitKind {
  route: string;
  icon: string;
  color: IconColor;
  labelKey: string;
}

const LOGIN_KIND: HitKind = { route: '/dashboard/passwoerter', icon: 'key', color: 'teal', labelKey: 'sidebar.passwords' };
const WALLET_KIND: HitKind = { route: '/dashboard/wallets', icon: 'wallet', color: 'violet', labelKey: 'sidebar.wallets' };

const HIT_KINDS: Record<string, HitKind> = {
  login: LOGIN_KIND,
  totp: { route: '/dashboard/2fa', icon: 'clock', color: 'pink', labelKey: 'sidebar.tfa' },
  note: { route: '/dashboard/notizen', icon: 'note', color: 'amber', labelKey: 'sidebar.notes' },
  contact: { route: '/dashboard/adressbuch', icon: 'user', color: 'sky', labelKey: 'sidebar.contacts' },
  wallet: WALLET_KIND,
  'watch-wallet': WALLET_KIND,
};

export function hitKindOf(entryType: unknown): HitKind {
  return typeof entryType === 'string' && Object.prototype.hasOwnProperty.call(HIT_KINDS, entryType)
    ? HIT_KINDS[entryType]
    : LOGIN_KIND;
}

/** The address a search hit opens: its kind's page with the entry named in the query. */
export function hitTarget(entryType: unknown, id: string): string {
  return `${hitKindOf(entryType).route}?entry=${encodeURIComponent(id)}`;
}

/** Opens the global search from anywhere. */
export const OPEN_SEARCH_EVENT = 'vornakite:suche-oeffnen';
export function sucheOeffnen(): void {
  window.dispatchEvent(new Event(OPEN_SEARCH_EVENT));
}

/** The key hint of the search button: the command key on Apple systems, else the control key. */
export function searchKeyHint(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string {
  return /Mac|iPhone|iPad/.test(userAgent) ? '⌘ K' : 'Strg K';
}
