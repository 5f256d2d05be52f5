// Wallet and bank records: IBAN check, receive-code texts and block explorer addresses.

export const IBAN_LENGTHS: Readonly<Record<string, number>> = {
  AD: 24, AE: 23, AL: 28, AT: 20, AZ: 28, BA: 20, BE: 16, BG: 22, BH: 22, BI: 27, BR: 29, BY: 28,
  CH: 21, CR: 22, CY: 28, CZ: 24, DE: 22, DK: 18, DO: 28, EE: 20, EG: 29, ES: 24, FI: 18, FO: 18,
  FR: 27, GB: 22, GE: 22, GI: 23, GL: 18, GR: 27, GT: 28, HR: 21, HU: 28, IE: 22, IL: 23, IQ: 23,
  IS: 26, IT: 27, JO: 30, KW: 30, KZ: 20, LB: 28, LC: 32, LI: 21, LT: 20, LU: 20, LV: 21, LY: 25,
  MC: 27, MD: 24, ME: 22, MK: 19, MR: 27, MT: 31, MU: 30, NL: 18, NO: 15, PK: 24, PL: 28, PS: 29,
  PT: 25, QA: 29, RO: 24, RS: 22, SA: 24, SC: 31, SE: 24, SI: 19, SK: 24, SM: 27, ST: 25, SV: 28,
  TL: 23, TN: 24, TR: 26, UA: 29, VA: 22, VG: 24, XK: 20,
};

/** The example shown in the IBAN field. */
export const IBAN_EXAMPLE = 'DE89 3704 0044 0532 0130 00';

export function cleanIban(text: string): string {
  return text.replace(/\s+/g, '').toUpperCase();
}

export function formatIban(text: string): string {
  return (cleanIban(text).match(/.{1,4}/g) ?? []).join(' ');
}

export function isValidIban(text: string): boolean {
  const iban = cleanIban(text);
  if (iban.length < 5) return false;
  const length = IBAN_LENGTHS[iban.slice(0, 2)];
  if (length === undefined || iban.length !== length) return false;
  if (!/^[A-Z]{2}[0-9]{2}[A-Z0-9]+$/.test(iban)) return false;
  const moved = iban.slice(4) + iban.slice(0, 4);
  let rest = 0;
  for (const ch of moved) {
    const value = /[0-9]/.test(ch) ? ch : String(ch.charCodeAt(0) - 55);
    for (const digit of value) rest = (rest * 10 + Number(digit)) % 97;
  }
  return rest === 1;
}

export type WalletKind = 'crypto' | 'fiat';

export function kindOfCategory(category: string): WalletKind {
  return category === 'bank' || category === 'fiat' ? 'fiat' : 'crypto';
}

export function categoryOfKind(kind: WalletKind): string {
  return kind === 'fiat' ? 'bank' : 'wallet';
}

export interface ReceiveCode {
  text: string;
  format: string | null;
}

/** The content of a record's receive code. */
export function receiveCode(record: { kind: WalletKind; network: string; address: string; name: string }): ReceiveCode {
  const network = record.network.toLowerCase();
  const address = record.address.trim();
  if (record.kind === 'fiat' || network === 'iban') {
    // The code is one field per line: a line break inside the name would move the IBAN line.
    const name = record.name.replace(/[\r\n]+/g, ' ');
    const lines = ['BCD', '002', '1', 'SCT', '', name, cleanIban(address)];
    return { text: `${lines.join('\n')}\n\n\n\n\n`, format: 'EPC/GiroCode · SEPA' };
  }
  if (network.includes('bitcoin') || network === 'btc') return { text: `bitcoin:${address}`, format: 'BIP-21' };
  if (network.includes('ethereum') || network === 'eth') return { text: `ethereum:${address}`, format: 'EIP-681' };
  if (network.includes('polygon') || network === 'matic') return { text: `ethereum:${address}@137`, format: 'EIP-681 · Chain 137' };
  if (network.includes('solana') || network === 'sol') return { text: `solana:${address}`, format: 'Solana Pay' };
  return { text: address, format: null };
}

/**
 * The block explorers, tested in this order against the trimmed, lower-cased network; the last one
 * searches every chain. Each address is appended URL-encoded.
 */
export const BLOCK_EXPLORERS: readonly { test: (network: string) => boolean; base: string }[] = [
  { test: (n) => n.includes('bitcoin') || n === 'btc', base: 'https://mempool.space/address/' },
  { test: (n) => n.includes('ethereum') || n.includes('erc20') || n === 'eth', base: 'https://etherscan.io/address/' },
  { test: (n) => n.includes('polygon') || n === 'matic', base: 'https://polygonscan.com/address/' },
  { test: (n) => n.includes('arbitrum'), base: 'https://arbiscan.io/address/' },
  { test: (n) => n.includes('optimism') || n === 'op', base: 'https://optimistic.etherscan.io/address/' },
  { test: (n) => n.includes('solana') || n === 'sol', base: 'https://explorer.solana.com/address/' },
  { test: (n) => n.includes('tron') || n === 'trx', base: 'https://tronscan.org/#/address/' },
  { test: (n) => n.includes('bsc') || n.includes('binance') || n === 'bnb', base: 'https://bscscan.com/address/' },
  { test: (n) => n.includes('litecoin') || n === 'ltc', base: 'https://litecoinspace.org/address/' },
  { test: () => true, base: 'https://blockchair.com/search?q=' },
];

/** The explorer address of a record, or null without an address. */
export function explorerUrl(network: string, address: string): string | null {
  if (address.trim() === '') return null;
  const encoded = encodeURIComponent(address);
  const trimmed = network.trim();
  const n = trimmed.toLowerCase();
  if (n.startsWith('https://') || n.startsWith('http://')) {
    return trimmed.includes('{address}') ? trimmed.split('{address}').join(encoded) : trimmed;
  }
  const explorer = BLOCK_EXPLORERS.find((e) => e.test(n))!;
  return explorer.base + encoded;
}

export function shortAddress(address: string): string {
  const chars = Array.from(address);
  return chars.length > 20 ? `${chars.slice(0, 8).join('')}...${chars.slice(-8).join('')}` : address;
}

export const NETWORKS: readonly { label: string; kind: WalletKind; placeholder: string | null }[] = [
  { label: 'Bitcoin', kind: 'crypto', placeholder: 'bc1q...' },
  { label: 'Ethereum', kind: 'crypto', placeholder: '0x...' },
  { label: 'Polygon', kind: 'crypto', placeholder: '0x...' },
  { label: 'Solana', kind: 'crypto', placeholder: 'So1...' },
  { label: 'IBAN', kind: 'fiat', placeholder: IBAN_EXAMPLE },
  { label: 'Andere', kind: 'crypto', placeholder: null },
];
