// The dashboard's pages, each as [the name its pictures carry, its address]. The rail leads to all
// but the generator, which is opened by its address.
export const DASHBOARD_PAGES = [
  ['overview', '/dashboard'],
  ['passwords', '/dashboard/passwoerter'],
  ['2fa', '/dashboard/2fa'],
  ['notes', '/dashboard/notizen'],
  ['contacts', '/dashboard/adressbuch'],
  ['wallets', '/dashboard/wallets'],
  ['crypto', '/dashboard/krypto'],
  ['generator', '/dashboard/generator'],
  ['vaults', '/dashboard/tresore'],
  ['devices', '/dashboard/geraete'],
  ['security', '/dashboard/sicherheit'],
  ['backup', '/dashboard/backup'],
  ['transfer', '/dashboard/exchange'],
  ['settings', '/dashboard/settings'],
];
