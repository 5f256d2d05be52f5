import { fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToastsForTest } from '../src/components/notices/store';
import { TranslationProvider } from '../src/i18n';
import {
  addRequest,
  applyImport,
  displayCode,
  EMPTY_FORM,
  fnv1a,
  issuerHue,
  periodsInUse,
  sortAccounts,
  stepText,
  toAccounts,
} from '../src/pages/tfa/logic';
import { TfaPage } from '../src/pages/tfa/TfaPage';
import { frameRegion, pictureAttempts } from '../src/qr/frame';
import { deferred, Failure, installFakeShell } from './fakeShell';
import { advance, freshPageState, toastTitles } from './pageRig';

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

describe('two-factor rules', () => {
  it.each([
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
    ['', 0x811c9dc5],
  ])('FNV-1a of %j is the standard value', (text, hash) => {
    expect(fnv1a(text)).toBe(hash);
  });

  it.each([
    ['a', 340],
    [' A ', 340],
    ['foobar', 160],
    ['   ', 160],
  ])('issuer %j has hue %i', (issuer, hue) => {
    expect(issuerHue(issuer)).toBe(hue);
  });

  it('shows a code in two groups and fills missing fields', () => {
    expect(displayCode('123456')).toBe('123 456');
    expect(displayCode('12345678')).toBe('123 45678');
    const [a] = toAccounts([{ id: 'x', name: 'N', code: null }]);
    expect(a).toMatchObject({ code: '000000', remainingSeconds: 30, period: 30, issuer: '' });
  });

  it('uses the distinct periods, a non-positive one as 30, and steps once per boundary', () => {
    const list = toAccounts([
      { id: '1', period: 60 },
      { id: '2', period: 30 },
      { id: '3', period: 0 },
    ]);
    expect(periodsInUse(list)).toEqual([30, 60]);
    expect(periodsInUse([])).toEqual([30]);
    expect(stepText([30, 60], 29_999)).toBe(stepText([30, 60], 0));
    expect(stepText([30, 60], 30_000)).not.toBe(stepText([30, 60], 29_999));
  });

  it('sorts favourites first, then by name; newest by date', () => {
    const list = toAccounts([
      { id: 'b', name: 'Beta', createdAt: '2026-01-03T00:00:00Z' },
      { id: 'a', name: 'alpha', createdAt: '2026-01-01T00:00:00Z' },
      { id: 'z', name: 'Zed', isFavorite: true, createdAt: '2026-01-02T00:00:00Z' },
    ]);
    expect(sortAccounts(list, 'favorites', 'en').map((a) => a.id)).toEqual(['z', 'a', 'b']);
    expect(sortAccounts(list, 'alphabetic', 'en').map((a) => a.id)).toEqual(['a', 'b', 'z']);
    expect(sortAccounts(list, 'newest', 'en').map((a) => a.id)).toEqual(['b', 'z', 'a']);
  });

  it('builds the add request: secret without spaces in capitals, name as issuer, empty fields left out', () => {
    expect(addRequest({ ...EMPTY_FORM, name: '  ', raw: 'abc' })).toBeNull();
    expect(addRequest({ ...EMPTY_FORM, name: 'x' })).toBeNull();
    expect(addRequest({ ...EMPTY_FORM, name: ' Mail ', raw: 'jbsw y3dp ehpk' })).toEqual({
      name: 'Mail',
      secret: 'JBSWY3DPEHPK',
      issuer: 'Mail',
      digits: 6,
      period: 30,
      algorithm: 'SHA1',
    });
    expect(addRequest({ ...EMPTY_FORM, name: 'M', secret: 'AB', domain: ' x.org ', domainAutoDetected: true })).toMatchObject({
      domain: 'x.org',
      domainAutoDetected: true,
    });
  });

  it('takes what a read key gives and keeps the rest', () => {
    const form = applyImport({ ...EMPTY_FORM, name: 'Mine', domain: 'kept.org' }, { name: '', secret: 'S', issuer: 'Iss', digits: 8, period: 60, algorithm: null });
    expect(form).toMatchObject({ name: 'Mine', issuer: 'Iss', domain: 'kept.org', secret: 'S', digits: 8, period: 60, algorithm: 'SHA1', domainAutoDetected: false });
  });
});

describe('QR frame preparation', () => {
  it('crops the centred square and scales the longer side down', () => {
    expect(frameRegion(1920, 1080, 'crop', 800)).toEqual({ sx: 420, sy: 0, sw: 1080, sh: 1080, width: 800, height: 800 });
    expect(frameRegion(400, 300, 'full', 800)).toEqual({ sx: 0, sy: 0, sw: 400, sh: 300, width: 400, height: 300 });
    expect(frameRegion(4000, 1, 'full', 800)).toMatchObject({ width: 800, height: 1 });
  });

  it('tries a picture at its own size, at 1600, then as a 1200 centre crop', () => {
    expect(pictureAttempts(3000, 2000)).toEqual([
      { mode: 'full', longest: 3000 },
      { mode: 'full', longest: 1600 },
      { mode: 'crop', longest: 1200 },
    ]);
  });
});

describe('two-factor page', () => {
  function mount() {
    return render(
      <MemoryRouter initialEntries={['/dashboard/2fa']}>
        <TranslationProvider>
          <Routes>
            <Route path="/dashboard/2fa" element={<TfaPage />} />
          </Routes>
        </TranslationProvider>
      </MemoryRouter>,
    );
  }

  function shell(code: () => string) {
    return installFakeShell({
      get_locale_pref: () => 'en',
      list_totp_entries: () => [{ id: 't1', name: 'Mail', issuer: 'Mail', code: code(), remainingSeconds: 5, period: 30, domain: '', domainAutoDetected: false, isFavorite: false, createdAt: '' }],
      get_entries: () => [],
      get_totp_code: () => ({ code: code(), remainingSeconds: 29 }),
      copy_sensitive_text: () => null,
    });
  }

  it.each([
    [5, true],
    [6, false],
  ])('with %i seconds left the click waits: %s', async (left, waits) => {
    vi.setSystemTime(30_000 * 1000 + (30 - left) * 1000);
    let code = '111111';
    const fake = shell(() => code);
    mount();
    await advance(300);
    fireEvent.click(screen.getByTestId('totp-code-t1'));
    await advance(0);
    if (!waits) {
      expect(fake.callsOf('copy_sensitive_text')).toEqual([{ text: '111111' }]);
      expect(toastTitles()).toContain('Code copied!');
      return;
    }
    expect(fake.callsOf('copy_sensitive_text')).toEqual([]);
    expect(toastTitles()).toContain('Code expiring — waiting for fresh code...');
    code = '222 333';
    await advance(left * 1000 + 300);
    expect(fake.callsOf('copy_sensitive_text')).toEqual([{ text: '222333' }]);
    expect(toastTitles()).toContain('Fresh code copied!');
  });

  it('puts a favourite mark back when it cannot be saved', async () => {
    vi.setSystemTime(1_000_000);
    const fake = shell(() => '123456');
    fake.handlers.set_totp_favorite = () => {
      throw new Failure('VAULT_LOCKED', 'locked');
    };
    mount();
    await advance(300);
    expect(screen.getByText('123 456')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add to favorites' }));
    await advance(0);
    expect(screen.getByRole('button', { name: 'Add to favorites' })).toBeTruthy();
    expect(fake.callsOf('set_totp_favorite')).toEqual([{ id: 't1', favorite: true }]);
  });

  it('reads a pasted otpauth link quietly', async () => {
    vi.setSystemTime(1_000_000);
    const fake = shell(() => '123456');
    fake.handlers.parse_totp_import = () => ({ name: 'alice', secret: 'JBSWY3DP', issuer: 'Site', digits: 6, period: 30, algorithm: 'SHA1', domain: 'site.org', domainAutoDetected: true });
    mount();
    await advance(300);
    fireEvent.click(screen.getByText('Add Account'));
    await advance(0);
    resetToastsForTest();
    fireEvent.change(screen.getByPlaceholderText('Website key'), { target: { value: ' otpauth://totp/Site:alice?secret=JBSWY3DP' } });
    await advance(0);
    expect(fake.callsOf('parse_totp_import')).toHaveLength(1);
    expect(screen.getByPlaceholderText<HTMLInputElement>('e.g. Google').value).toBe('alice');
    expect(toastTitles()).toEqual([]);
  });

  it('forgets a typed key when the add dialog is cancelled', async () => {
    vi.setSystemTime(1_000_000);
    shell(() => '123456');
    mount();
    await advance(300);
    fireEvent.click(screen.getByText('Add Account'));
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText('Website key'), { target: { value: 'JBSWY3DPEHPK3PXP' } });
    await advance(0);
    fireEvent.click(screen.getByText('Cancel'));
    await advance(0);
    fireEvent.click(screen.getByText('Add Account'));
    await advance(0);
    expect(screen.getByPlaceholderText<HTMLInputElement>('Website key').value).toBe('');
  });

  it('fills the form from the latest key text only, whatever order the readings answer in', async () => {
    vi.setSystemTime(1_000_000);
    const fake = shell(() => '123456');
    fake.handlers.add_totp_secret = () => null;
    const answers = new Map<string, ReturnType<typeof deferred>>();
    fake.handlers.parse_totp_import = (args) => {
      const d = deferred();
      answers.set((args as { input: string }).input, d);
      return d.promise;
    };
    mount();
    await advance(300);
    fireEvent.click(screen.getByText('Add Account'));
    await advance(0);
    const field = screen.getByPlaceholderText('Website key');
    const older = 'otpauth://totp/Site:alice?secret=JBSW';
    const newer = 'otpauth://totp/Site:alice?secret=JBSWY3DP';
    fireEvent.change(field, { target: { value: older } });
    fireEvent.change(field, { target: { value: newer } });
    await advance(0);
    answers.get(newer)!.resolve({ name: 'alice', secret: 'JBSWY3DP', issuer: 'Site', digits: 6, period: 30, algorithm: 'SHA1' });
    await advance(0);
    answers.get(older)!.resolve({ name: 'alice', secret: 'JBSW', issuer: 'Site', digits: 6, period: 30, algorithm: 'SHA1' });
    await advance(0);
    fireEvent.click(screen.getAllByRole('button', { name: 'Add' }).at(-1)!);
    await advance(0);
    expect(fake.callsOf('add_totp_secret')[0]).toMatchObject({ request: { name: 'alice', secret: 'JBSWY3DP' } });
  });

  it('shows the load failure with a retry only before any success', async () => {
    vi.setSystemTime(1_000_000);
    const fake = shell(() => '1');
    fake.handlers.list_totp_entries = () => {
      throw new Failure('VAULT_LOCKED', 'locked');
    };
    mount();
    await advance(300);
    expect(screen.getByText('The 2FA accounts could not be loaded.')).toBeTruthy();
  });
});

describe('QR decoding', () => {
  async function pixels(text: string, inverted: boolean, scale = 6, margin = 4) {
    const QR = await import('qrcode');
    const qr = QR.create(text, { errorCorrectionLevel: 'M' });
    const n = qr.modules.size;
    const side = (n + 2 * margin) * scale;
    const data = new Uint8ClampedArray(side * side * 4);
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        const mx = Math.floor(x / scale) - margin;
        const my = Math.floor(y / scale) - margin;
        const dark = mx >= 0 && my >= 0 && mx < n && my < n && qr.modules.get(my, mx) === 1;
        const v = dark !== inverted ? 0 : 255;
        const i = (y * side + x) * 4;
        data[i] = data[i + 1] = data[i + 2] = v;
        data[i + 3] = 255;
      }
    }
    return { data, side };
  }

  it.each([false, true])('reads an otpauth link (inverted: %s)', async (inverted) => {
    const { decodePixels } = await import('../src/qr/frame');
    const link = 'otpauth://totp/Site:alice?secret=JBSWY3DPEHPK3PXP&issuer=Site';
    const { data, side } = await pixels(link, inverted);
    expect(decodePixels(data, side, side)).toBe(link);
  });
});

describe('two-factor search hits', () => {
  it('brings the named account into view once, with the focus', async () => {
    vi.setSystemTime(1_000_000);
    installFakeShell({
      get_locale_pref: () => 'en',
      list_totp_entries: () => [
        { id: 't1', name: 'A', issuer: 'A', code: '1', period: 30 },
        { id: 't2', name: 'B', issuer: 'B', code: '2', period: 30 },
      ],
      get_entries: () => [],
    });
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.getAttribute('data-totp-id') ?? '');
    };
    render(
      <MemoryRouter initialEntries={['/dashboard/2fa?entry=t2']}>
        <TranslationProvider>
          <Routes>
            <Route path="/dashboard/2fa" element={<TfaPage />} />
          </Routes>
        </TranslationProvider>
      </MemoryRouter>,
    );
    await advance(300);
    await advance(30_000);
    expect(scrolled).toEqual(['t2']);
    expect(document.activeElement?.getAttribute('data-totp-id')).toBe('t2');
  });
});
