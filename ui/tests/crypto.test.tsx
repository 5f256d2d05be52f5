import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it } from 'vitest';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { CRYPTO_WALLETS_AVAILABLE, STRICT_HOST_MATCHING_AVAILABLE } from '../src/features';
import { LOCALE_STORAGE_KEY, TranslationProvider } from '../src/i18n';
import { NAV_GROUPS } from '../src/layout/navigation';
import { CryptoPage } from '../src/pages/crypto/CryptoPage';
import {
  acknowledgedFlag,
  batches,
  canConfirmImport,
  detectedFormat,
  feedParts,
  LEGACY_CONSENT_KEY,
  readBalances,
  shortAddress,
  splitPasted,
  weiToEth,
} from '../src/pages/crypto/logic';
import { type CommandHandler, Failure, installFakeShell } from './fakeShell';

const settle = () => act(async () => {});

beforeEach(() => {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  resetToastsForTest();
});

function mount(available: boolean) {
  return render(
    <MemoryRouter>
      <TranslationProvider>
        <CryptoPage available={available} />
      </TranslationProvider>
    </MemoryRouter>,
  );
}

const toasts = () => getToastState().toasts.map((t) => [t.variant, t.title]);
const addr = (i: number) => `0x${i.toString(16).padStart(40, 'a')}`;
const account = (i: number, extra: object = {}) => ({ id: `acc-${i}`, label: `Account ${i}`, firstAddress: addr(i), officiallySupported: true, canDerive: true, ...extra });

describe('crypto rules', () => {
  it.each([
    ['1500000000000000000', '1.5'],
    ['1000000000000000000', '1'],
    ['1', '0'],
    ['1234567890000000000', '1.234567'],
    ['1000000900000000000', '1'],
    ['0', '0'],
    [1000000000000000000n, '1'],
    ['abc', null],
    ['-5', null],
    ['1.5', null],
    [null, null],
  ])('turns %s wei into %s ETH', (wei, eth) => {
    expect(weiToEth(wei)).toBe(eth);
  });

  it('shortens addresses longer than 14 characters', () => {
    expect(shortAddress('0x123456789abc')).toBe('0x123456789abc');
    expect(shortAddress('0x123456789abcd')).toBe('0x123456…89abcd');
  });

  it('splits eleven addresses into calls of 10 and 1', () => {
    expect(batches(Array.from({ length: 11 }, (_, i) => i)).map((b) => b.length)).toEqual([10, 1]);
  });

  it.each([
    ['https://x', '—'],
    [' UR:BYTES/1-3/ab ', 'UR:BYTES'],
    ['ur:crypto-account/abc', 'ur:crypto-account'],
    [`ur:${'x'.repeat(60)}`, `ur:${'x'.repeat(45)}`],
  ])('detects the format of %j', (code, format) => {
    expect(detectedFormat(code)).toBe(format);
  });

  it('sends the acknowledgement only when needed and ticked', () => {
    expect(acknowledgedFlag(true, true)).toBe(true);
    expect(acknowledgedFlag(true, false)).toBe(false);
    expect(acknowledgedFlag(false, true)).toBe(false);
    expect(canConfirmImport(true, false, false)).toBe(false);
    expect(canConfirmImport(true, true, false)).toBe(true);
    expect(canConfirmImport(false, false, false)).toBe(true);
    expect(canConfirmImport(false, false, true)).toBe(false);
  });

  it('matches balances case-insensitively and keeps unconfirmed rows without an amount', () => {
    const rows = readBalances([
      { address: '0xABC', wei: '1500000000000000000', status: 'confirmed' },
      { address: '0xdef', wei: null, status: 'confirmed' },
      { address: '0x123', wei: '5', status: 'unconfirmed' },
    ]);
    expect(rows.get('0xabc')).toEqual({ amount: '1.5', confirmed: true });
    expect(rows.get('0xdef')?.confirmed).toBe(false);
    expect(rows.get('0x123')?.confirmed).toBe(false);
  });

  it('feeds pasted parts in order until the third completes the export', async () => {
    const parts = splitPasted('  ur:a/1-3/x\n\nur:a/2-3/y   ur:a/3-3/z ');
    expect(parts).toEqual(['ur:a/1-3/x', 'ur:a/2-3/y', 'ur:a/3-3/z']);
    const sent: string[] = [];
    const result = await feedParts(
      parts,
      async (p) => {
        sent.push(p);
        const n = sent.length;
        return { accepted: true, receivedParts: n, expectedParts: 3, complete: n === 3, importPreview: n === 3 ? { accounts: [] } : null };
      },
      () => {},
    );
    expect(result).toBe('complete');
    expect(sent).toEqual(parts);
  });

  it.each([
    ['with its preview', { accounts: [] }],
    ['without a preview', null],
  ])('sends no pasted part after the answer that completes the export, %s', async (_what, importPreview) => {
    const sent: string[] = [];
    const result = await feedParts(
      ['ur:a/1-2/x', 'ur:a/2-2/y', 'ur:a/1-2/x', 'ur:a/2-2/y'],
      async (p) => {
        sent.push(p);
        const complete = sent.length === 2;
        return { accepted: true, receivedParts: sent.length, expectedParts: 2, complete, importPreview: complete ? importPreview : null };
      },
      () => {},
    );
    expect(result).toBe('complete');
    expect(sent).toEqual(['ur:a/1-2/x', 'ur:a/2-2/y']);
  });

  it('keeps both switches off in the delivered build and badges the rail entry', () => {
    expect(CRYPTO_WALLETS_AVAILABLE).toBe(false);
    expect(STRICT_HOST_MATCHING_AVAILABLE).toBe(false);
    const entry = NAV_GROUPS.flatMap((g) => g.entries).find((e) => e.route === '/dashboard/krypto');
    expect(entry?.badgeKey).toBe('crypto.coming_soon_badge');
  });
});

describe('crypto page', () => {
  it('shows only the notice and calls nothing while the switch is off', async () => {
    const fake = installFakeShell({});
    mount(false);
    await settle();
    expect(screen.getByTestId('crypto-coming-soon').textContent).toContain('Coming Soon');
    // The language preference is read by the translation context around every page.
    expect(fake.calls.map((c) => c.command).filter((c) => c !== 'get_locale_pref')).toEqual([]);
  });

  function shell(accounts: object[], extra: Record<string, CommandHandler> = {}) {
    return installFakeShell({
      walletlink_list_accounts: () => accounts,
      get_wallet_balance_consent: () => false,
      set_wallet_balance_consent: () => null,
      get_wallet_balances: (args) =>
        (args as { addresses: string[] }).addresses.map((a) => ({ address: a.toUpperCase().replace('0X', '0x'), wei: '1500000000000000000', status: 'confirmed' })),
      walletlink_scan_start: () => null,
      walletlink_scan_cancel: () => null,
      ...extra,
    });
  }

  it('removes the old consent key, asks before balances and queries eleven accounts in calls of 10 and 1', async () => {
    window.localStorage.setItem(LEGACY_CONSENT_KEY, '1');
    const fake = shell(Array.from({ length: 11 }, (_, i) => account(i)));
    mount(true);
    await settle();
    expect(window.localStorage.getItem(LEGACY_CONSENT_KEY)).toBeNull();
    expect(fake.callsOf('get_wallet_balances')).toEqual([]);
    expect(screen.getAllByTestId('crypto-balance')[0].textContent).toBe('—');
    fireEvent.click(screen.getByText('Show balances'));
    await settle();
    await settle();
    const calls = fake.callsOf('get_wallet_balances') as { chainId: number; addresses: string[] }[];
    expect(calls.map((c) => [c.chainId, c.addresses.length])).toEqual([
      [1, 10],
      [1, 1],
    ]);
    expect(screen.getAllByTestId('crypto-balance').map((b) => b.textContent)).toEqual(Array(11).fill('1.5 ETH'));
  });

  it('shows unconfirmed balances after a failing batch with the hint line', async () => {
    shell([account(1)], { get_wallet_balance_consent: () => true, get_wallet_balances: () => Promise.reject(new Failure('X', 'down')) });
    mount(true);
    await settle();
    await settle();
    expect(screen.getByTestId('crypto-balance').textContent).toBe('unconfirmed');
    expect(screen.getByText('Balance currently unconfirmed (nodes unreachable or in disagreement).')).toBeTruthy();
  });

  it('pairs by pasting parts: two of five ask for more, a complete set needs the tick', async () => {
    let n = 0;
    const fake = shell([], {
      walletlink_scan_part: () => {
        n += 1;
        const complete = n === 5;
        return {
          accepted: true,
          receivedParts: n,
          expectedParts: 5,
          complete,
          importPreview: complete ? { deviceName: 'Gadget', officiallySupported: false, needsAcknowledgment: true, skippedNonEvm: 1, accounts: [{ label: 'Main', firstAddress: addr(7) }] } : null,
        };
      },
      walletlink_confirm_import: () => [account(7)],
    });
    mount(true);
    await settle();
    fireEvent.click(screen.getByText('Pair hardware wallet'));
    await settle();
    expect(fake.callsOf('walletlink_scan_start')).toEqual([{ purpose: 'import' }]);
    const paste = (text: string) => {
      fireEvent.click(screen.getByText('Paste QR data manually'));
      fireEvent.change(screen.getByLabelText('Paste QR data manually'), { target: { value: text } });
      fireEvent.click(screen.getByText('Apply'));
    };
    paste('ur:crypto-account/1-5/a ur:crypto-account/2-5/b');
    await settle();
    expect(toasts()).toContainEqual(['default', 'Parts accepted — more parts of the QR code are still needed.']);
    expect(screen.getByTestId('scan-progress').textContent).toBe('Part 2 of 5');
    paste('ur:crypto-account/3-5/c\nur:crypto-account/4-5/d ur:crypto-account/5-5/e');
    await settle();
    const confirm = screen.getByTestId('pair-confirm');
    expect(confirm.textContent).toContain('1 accounts without Ethereum support were skipped.');
    const add = within(confirm).getByText('Add accounts').closest('button') as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('I understand the risk and want to use this device anyway.'));
    fireEvent.click(add);
    await settle();
    expect(fake.callsOf('walletlink_confirm_import')).toEqual([{ acknowledged: true }]);
    expect(toasts()).toContainEqual(['success', 'Accounts added (1)']);
  });

  it('a refused part stops pairing with the read format; closing cancels the session', async () => {
    const fake = shell([], { walletlink_scan_part: () => Promise.reject(new Failure('X', 'not an export')) });
    mount(true);
    await settle();
    fireEvent.click(screen.getByText('Pair hardware wallet'));
    await settle();
    fireEvent.click(screen.getByText('Paste QR data manually'));
    fireEvent.change(screen.getByLabelText('Paste QR data manually'), { target: { value: 'https://x' } });
    fireEvent.click(screen.getByText('Apply'));
    await settle();
    expect(toasts()).toContainEqual(['destructive', 'Could not read the QR code']);
    expect(fake.callsOf('walletlink_scan_start')).toHaveLength(2);
    fireEvent.click(within(screen.getByTestId('pair-scan')).getAllByText('Cancel').at(-1)!);
    await settle();
    expect(fake.callsOf('walletlink_scan_cancel')).toHaveLength(1);
    expect(screen.queryByTestId('pair-scan')).toBeNull();
  });

  it('receives: five addresses, more only when the account can derive, QR of the bare address', async () => {
    const rows = (start: number) => Array.from({ length: 5 }, (_, i) => ({ index: start + i, address: addr(100 + start + i) }));
    const fake = shell([account(1, { canDerive: true })], {
      walletlink_get_addresses: (args) => rows((args as { start: number }).start),
      copy_sensitive_text: () => null,
    });
    mount(true);
    await settle();
    fireEvent.click(screen.getByText('Receive'));
    await settle();
    expect(fake.callsOf('walletlink_get_addresses')).toEqual([{ accountId: 'acc-1', start: 0, count: 5 }]);
    expect(screen.getByTestId('receive-address').textContent).toBe(addr(100));
    expect(document.querySelector('canvas.vk-qr')?.getAttribute('data-qr-text')).toBe(addr(100));
    expect(document.querySelector('canvas.vk-qr')?.getAttribute('width')).toBe('220');
    fireEvent.click(screen.getByText('More addresses'));
    await settle();
    expect(fake.callsOf('walletlink_get_addresses')[1]).toEqual({ accountId: 'acc-1', start: 5, count: 5 });
    fireEvent.click(screen.getByText('Copy address'));
    await settle();
    expect(fake.callsOf('copy_sensitive_text')).toEqual([{ text: addr(100) }]);
  });
});
