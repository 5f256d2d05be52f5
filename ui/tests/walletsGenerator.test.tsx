import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { GeneratorPage } from '../src/pages/generator/GeneratorPage';
import { cutSeparator, maskHistory, pushHistory, strengthBar } from '../src/pages/generator/logic';
import { explorerUrl, formatIban, IBAN_EXAMPLE, IBAN_LENGTHS, isValidIban, receiveCode, shortAddress } from '../src/pages/wallets/logic';
import { WalletsPage } from '../src/pages/wallets/WalletsPage';
import { type CommandHandler, installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

describe('IBAN check', () => {
  it.each([
    ['DE', 22],
    ['NO', 15],
    ['LC', 32],
    ['XK', 20],
  ])('knows the length of %s', (country, length) => {
    expect(IBAN_LENGTHS[country]).toBe(length);
  });

  it('accepts the example, refuses a changed digit and an unknown country', () => {
    expect(isValidIban(IBAN_EXAMPLE)).toBe(true);
    expect(isValidIban(IBAN_EXAMPLE.replace(/\s/g, '').toLowerCase())).toBe(true);
    expect(isValidIban(IBAN_EXAMPLE.replace('3704', '3705'))).toBe(false);
    expect(isValidIban('ZZ89370400440532013000')).toBe(false);
    expect(isValidIban('DE89')).toBe(false);
    expect(isValidIban('DE8937040044053201300')).toBe(false);
  });

  it('formats in groups of four', () => {
    expect(formatIban('de89370400440532013000')).toBe('DE89 3704 0044 0532 0130 00');
  });
});

describe('receive codes and explorers', () => {
  const rec = (network: string, kind: 'crypto' | 'fiat' = 'crypto', address = ' addr1 ') => ({ kind, network, address, name: 'Main' });

  it.each([
    ['Bitcoin', 'bitcoin:addr1', 'BIP-21'],
    ['BTC', 'bitcoin:addr1', 'BIP-21'],
    ['Ethereum', 'ethereum:addr1', 'EIP-681'],
    ['Polygon', 'ethereum:addr1@137', 'EIP-681 · Chain 137'],
    ['sol', 'solana:addr1', 'Solana Pay'],
    ['Andere', 'addr1', null],
  ])('network %s gives %s', (network, text, format) => {
    expect(receiveCode(rec(network))).toEqual({ text, format });
  });

  it('writes the GiroCode text for a bank record and for the network IBAN', () => {
    const expected = 'BCD\n002\n1\nSCT\n\nMain\nDE89370400440532013000\n\n\n\n\n';
    expect(receiveCode(rec('', 'fiat', ' de89 3704 0044 0532 0130 00 ')).text).toBe(expected);
    expect(receiveCode(rec('IBAN', 'crypto', 'DE89 3704 0044 0532 0130 00')).text).toBe(expected);
  });

  it('keeps a name with line breaks on its own line of the GiroCode', () => {
    const record = { ...rec('', 'fiat', 'DE89 3704 0044 0532 0130 00'), name: 'Rent\nGB29NWBK60161331926819\r\n' };
    const lines = receiveCode(record).text.split('\n');
    expect(lines.slice(5, 7)).toEqual(['Rent GB29NWBK60161331926819 ', 'DE89370400440532013000']);
    expect(lines).toHaveLength(12);
  });

  it('uses the explorer rules in order and encodes the address', () => {
    expect(explorerUrl('Bitcoin', 'a b')).toMatch(/^https:\/\/[^/]+\/.*a%20b$/);
    expect(explorerUrl('https://scan.example/x/{address}?q={address}', 'a/b')).toBe('https://scan.example/x/a%2Fb?q=a%2Fb');
    expect(explorerUrl(' https://Scan.example/Home ', 'a')).toBe('https://Scan.example/Home');
    expect(explorerUrl('Bitcoin', '  ')).toBeNull();
    // An earlier rule wins when a network names several chains.
    expect(explorerUrl('Polygon (Ethereum bridge)', 'A')).toBe(explorerUrl('eth', 'A'));
    expect(explorerUrl('Tron BSC', 'A')).toBe(explorerUrl('trx', 'A'));
    const urls = ['btc', 'eth', 'matic', 'arbitrum', 'op', 'sol', 'trx', 'bnb', 'ltc', 'something'].map((n) => explorerUrl(n, 'A'));
    expect(new Set(urls).size).toBe(10);
    for (const u of urls) expect(u!.startsWith('https://')).toBe(true);
  });

  it('shortens addresses longer than 20 characters', () => {
    expect(shortAddress('a'.repeat(20))).toBe('a'.repeat(20));
    expect(shortAddress('12345678abcde87654321')).toBe('12345678...87654321');
  });
});

describe('wallets page', () => {
  const base = { tags: [], folder: '', favorite: false, strength: 'none', createdAt: '', updatedAt: '', password: '' };
  function shell(extra: Record<string, CommandHandler> = {}) {
    return installFakeShell({
      get_locale_pref: () => 'en',
      get_entries: () => [
        { ...base, id: 'w1', name: 'Cold', entryType: 'watch-wallet', username: 'bc1qxyz', url: 'Bitcoin', category: 'wallet' },
        { ...base, id: 'b1', name: 'Giro', entryType: 'wallet', username: 'DE89...', url: '', category: 'fiat' },
      ],
      create_entry: () => ({ id: 'n' }),
      update_entry: () => null,
      get_entry: () => ({ name: 'Giro', username: 'DE89...', url: '', category: 'fiat' }),
      ...extra,
    });
  }

  it('stores an IBAN record with the formatted number', async () => {
    const fake = shell();
    mountPage('/dashboard/wallets', <WalletsPage />);
    await advance();
    fireEvent.click(screen.getByText('Add Wallet', { selector: 'button' }));
    // A password typed for a crypto network is not stored with a bank record, whose form hides it.
    fireEvent.click(screen.getByText('Bitcoin', { selector: 'button.vk-chip' }));
    fireEvent.click(screen.getByText('Password for this account'));
    fireEvent.change(screen.getByPlaceholderText('Enter or generate password'), { target: { value: 'typed' } });
    fireEvent.click(screen.getByText('IBAN'));
    expect(screen.queryByPlaceholderText('Enter or generate password')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('e.g. Main checking account'), { target: { value: 'Giro 2' } });
    const iban = screen.getByPlaceholderText(IBAN_EXAMPLE);
    fireEvent.change(iban, { target: { value: 'de89370400440532013000' } });
    expect((iban as HTMLInputElement).value).toBe('DE89 3704 0044 0532 0130 00');
    expect(screen.getByText('IBAN valid — verified offline, no data sent')).toBeTruthy();
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('create_entry')).toEqual([
      { request: { name: 'Giro 2', username: 'DE89 3704 0044 0532 0130 00', password: '', url: 'IBAN', category: 'bank', notes: '' } },
    ]);
  });

  it('shows no edit for a watch-only record and stores fiat as bank', async () => {
    const fake = shell();
    mountPage('/dashboard/wallets?entry=w1', <WalletsPage />);
    await advance();
    expect(within(screen.getByTestId('wallet-w1')).queryByLabelText('Edit')).toBeNull();
    expect(screen.queryByText('Edit Wallet')).toBeNull();
    fireEvent.click(within(screen.getByTestId('wallet-b1')).getByLabelText('Edit'));
    await advance();
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toEqual([{ request: { id: 'b1', name: 'Giro', username: 'DE89...', url: '', category: 'bank' } }]);
  });
});

describe('generator', () => {
  it.each([
    ['12345678', '••••••••'],
    ['abcdefghij', 'abc••••hij'],
    ['', ''],
  ])('masks %j as %j', (text, masked) => {
    expect(maskHistory(text)).toBe(masked);
  });

  it('keeps six distinct history items, newest first', () => {
    let h: { id: string; text: string }[] = [];
    for (const text of ['a', 'b', 'a', 'c', 'd', 'e', 'f', 'g']) h = pushHistory(h, { id: text, text });
    expect(h.map((x) => x.text)).toEqual(['g', 'f', 'e', 'd', 'c', 'a']);
  });

  it('cuts the separator and scales the bar', () => {
    expect(cutSeparator('-----')).toBe('---');
    expect(strengthBar(9)).toEqual({ width: 1, tone: 'green' });
    expect(strengthBar(3)).toEqual({ width: 3 / 7, tone: 'yellow' });
    expect(strengthBar(2).tone).toBe('red');
  });

  it('generates at once, stops without character classes and applies a profile', async () => {
    const fake = installFakeShell({
      get_locale_pref: () => 'en',
      generate_password: (args) => 'x'.repeat((args as { request: { length: number } }).request.length),
      check_strength: () => ({ score: 5, label: 'Strong', entropyBits: 80.4 }),
      copy_sensitive_text: () => null,
    });
    mountPage('/dashboard/generator', <GeneratorPage />);
    await advance();
    expect(fake.callsOf('generate_password')).toEqual([
      { request: { length: 18, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: true } },
    ]);
    expect(screen.getByText('80 bits')).toBeTruthy();
    fireEvent.click(screen.getByText('No Special Characters'));
    await advance();
    expect(fake.callsOf('generate_password').at(-1)).toEqual({
      request: { length: 14, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: false },
    });
    for (const label of ['Uppercase (A-Z)', 'Lowercase (a-z)', 'Numbers (0-9)']) fireEvent.click(screen.getByLabelText(label));
    await advance();
    const calls = fake.callsOf('generate_password').length;
    expect(screen.getByText('At least one character set must be enabled.')).toBeTruthy();
    expect(screen.getByTestId('generated').textContent).toBe('—');
    expect((screen.getByText('Regenerate').closest('button') as HTMLButtonElement).disabled).toBe(true);
    expect(getToastState().toasts.map((t) => String(t.title))).toContain('At least one character set must be active.');
    fireEvent.click(screen.getByLabelText('Numbers (0-9)'));
    await advance();
    expect(fake.callsOf('generate_password').length).toBe(calls + 1);
  });
});
