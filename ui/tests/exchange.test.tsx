import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it } from 'vitest';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { LOCALE_STORAGE_KEY, TranslationProvider } from '../src/i18n';
import { ExchangePage } from '../src/pages/exchange/ExchangePage';
import { canSeal, exchangeErrorKey, exchangeFileName, skipReasonKey } from '../src/pages/exchange/logic';
import { type CommandHandler, deferred, Failure, installFakeShell } from './fakeShell';

const settle = () => act(async () => {});

beforeEach(() => {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  resetToastsForTest();
});

function mount() {
  return render(
    <MemoryRouter>
      <TranslationProvider>
        <ExchangePage />
      </TranslationProvider>
    </MemoryRouter>,
  );
}

const toasts = () => getToastState().toasts.map((t) => [t.variant, t.title]);
const PREVIEW = { packageId: 'pkg-1', passwords: 2, totp: 0, notes: 1, checklists: 0, wallets: 0, contacts: 0, skipped: [] };

describe('transfer rules', () => {
  it.each([
    ['already_here', 'exchange_page.reason_already_here'],
    ['duplicate_in_batch', 'exchange_page.reason_duplicate_in_batch'],
    ['missing_field', 'exchange_page.reason_missing_field'],
    ['unusable_totp', 'exchange_page.reason_unusable_totp'],
    ['invalid_note', 'exchange_page.reason_invalid_note'],
    ['invalid_checklist', 'exchange_page.reason_invalid_checklist'],
    ['invalid_wallet', 'exchange_page.reason_invalid_wallet'],
    ['unusable_wallet', 'exchange_page.reason_invalid_wallet'],
    ['limit_exceeded', 'exchange_page.reason_limit_exceeded'],
    ['newer_version_required', 'exchange_page.reason_newer_version_required'],
    ['something_else', null],
    ['toString', null],
  ])('maps the skip reason %s', (reason, key) => {
    expect(skipReasonKey(reason)).toBe(key);
  });

  it.each([
    ['EXCHANGE_TOO_MANY_ENTRIES: 600 passwords', 'exchange_page.err_too_many'],
    ['EXCHANGE_TOO_LARGE', 'exchange_page.err_too_large'],
    ['EXCHANGE_NOTHING_TO_EXPORT', 'exchange_page.err_nothing_to_export'],
    ['EXCHANGE_NEWER_VERSION_REQUIRED', 'exchange_page.err_newer_version'],
    ['EXCHANGE_CURRENT_PASSWORD_INVALID', 'exchange_page.err_vault_password'],
    ['EXCHANGE_PASSPHRASE_TOO_SHORT', 'exchange_page.err_passphrase_short'],
    // The first code of the list wins when a message holds two.
    ['EXCHANGE_PASSPHRASE_TOO_SHORT and EXCHANGE_TOO_LARGE', 'exchange_page.err_too_large'],
    ['disk full', null],
  ])('maps the error %s', (message, key) => {
    expect(exchangeErrorKey({ code: 'X', message })).toBe(key);
    expect(exchangeErrorKey(message)).toBe(key);
  });

  it('allows sealing from 12 characters with a master password', () => {
    expect(canSeal('a'.repeat(11), 'pw', false)).toBe(false);
    expect(canSeal('a'.repeat(12), 'pw', false)).toBe(true);
    expect(canSeal('a'.repeat(12), '', false)).toBe(false);
    expect(canSeal('a'.repeat(12), 'pw', true)).toBe(false);
  });

  it('names the package file by the UTC date', () => {
    expect(exchangeFileName(new Date('2026-03-01T23:30:00-05:00'))).toBe('VornaKite-Austausch-2026-03-02.vkexchange');
  });
});

describe('transfer page', () => {
  function shell(extra: Record<string, CommandHandler> = {}) {
    return installFakeShell({
      exchange_export_create: () => ({ envelope: 'ENV', count: 3, leftBehind: [] }),
      exchange_export_save_file: () => null,
      exchange_import_read_file: () => 'PKG',
      exchange_import_preview: () => PREVIEW,
      exchange_import_apply: () => ({ imported: 3, skipped: 0 }),
      ...extra,
    });
  }

  it('seals from 12 characters, empties the master password after every attempt and warns of entries left behind', async () => {
    const fake = shell({ exchange_export_create: () => Promise.reject(new Failure('X', 'EXCHANGE_CURRENT_PASSWORD_INVALID')) });
    mount();
    const master = screen.getByLabelText<HTMLInputElement>('Your master password');
    const pass = screen.getByLabelText<HTMLInputElement>('Password for this transfer');
    const seal = screen.getByRole<HTMLButtonElement>('button', { name: /Seal/ });
    fireEvent.change(master, { target: { value: 'master' } });
    fireEvent.change(pass, { target: { value: 'a'.repeat(11) } });
    expect(seal.disabled).toBe(true);
    fireEvent.change(pass, { target: { value: 'a'.repeat(12) } });
    expect(seal.disabled).toBe(false);
    fireEvent.click(seal);
    await settle();
    expect(fake.callsOf('exchange_export_create')).toEqual([{ passphrase: 'a'.repeat(12), currentPassword: 'master' }]);
    expect(master.value).toBe('');
    expect(toasts()).toContainEqual(['destructive', 'That master password is not correct.']);

    fake.handlers.exchange_export_create = () => ({ envelope: 'ENV', leftBehind: ['Bank <b>', 'Club'] });
    fireEvent.change(master, { target: { value: 'master' } });
    fireEvent.click(seal);
    await settle();
    expect(toasts()).toContainEqual(['warning', '2 entries stay on this device because the transfer does not know their kind: Bank <b>, Club']);
    expect(screen.getByText('Sealed')).toBeTruthy();

    fake.shellAnswers.save_dialog = '/home/u/pkg.vkexchange';
    fireEvent.click(screen.getByText('Save as file'));
    await settle();
    fireEvent.click(screen.getByText('Saved'));
    await settle();
    expect(fake.callsOf('exchange_export_save_file')).toEqual([
      { envelopeBase64: 'ENV', passphrase: 'a'.repeat(12), path: '/home/u/pkg.vkexchange' },
      { envelopeBase64: 'ENV', passphrase: 'a'.repeat(12), path: '/home/u/pkg.vkexchange' },
    ]);
    expect(screen.getByText('Saved')).toBeTruthy();
    expect((fake.shellOps.find((o) => o.op === 'save_dialog')!.args as { defaultPath: string }).defaultPath).toMatch(
      /^VornaKite-Austausch-\d{4}-\d{2}-\d{2}\.vkexchange$/,
    );
  });

  async function openPackage(fake: ReturnType<typeof shell>) {
    fake.shellAnswers.open_dialog = '/home/u/pkg.vkexchange';
    mount();
    fireEvent.click(screen.getByText(/Get from phone/));
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    return screen.getByLabelText<HTMLInputElement>('Password for this transfer');
  }

  it('previews on leaving the field, drops a late answer and brings in the previewed package', async () => {
    const late = deferred();
    const fake = shell({ exchange_import_preview: () => late.promise });
    const field = await openPackage(fake);
    expect(fake.callsOf('exchange_import_read_file')).toEqual([{ path: '/home/u/pkg.vkexchange' }]);
    fireEvent.change(field, { target: { value: 'old passphrase' } });
    fireEvent.blur(field);
    fireEvent.change(field, { target: { value: 'new passphrase' } });
    late.resolve(PREVIEW);
    await settle();
    expect(screen.queryByTestId('import-preview')).toBeNull();

    fake.handlers.exchange_import_preview = () => ({ ...PREVIEW, skipped: [{ family: 'notes', label: 'Diary', reason: 'odd_reason' }, { family: 'passwords', label: 'Bank', reason: 'already_here' }] });
    fireEvent.blur(field);
    await settle();
    expect(screen.getByText('2 passwords')).toBeTruthy();
    expect(screen.getByText('1 notes')).toBeTruthy();
    expect(screen.queryByText(/2FA accounts/)).toBeNull();
    expect(screen.getByTestId('import-skipped').textContent).toBe('Diary — odd_reasonBank — already here');

    fireEvent.change(field, { target: { value: 'new passphrase!' } });
    expect(screen.queryByTestId('import-preview')).toBeNull();
    fireEvent.blur(field);
    await settle();
    fireEvent.click(screen.getByText('Bring it in'));
    await settle();
    expect(fake.callsOf('exchange_import_apply')).toEqual([{ envelopeBase64: 'PKG', passphrase: 'new passphrase!', expectedPackageId: 'pkg-1' }]);
    expect(toasts()).toContainEqual(['success', '3 brought in.']);
    expect(screen.getByText('Choose file')).toBeTruthy();
  });

  it('shows nothing new with a disabled button, and a wrong passphrase keeps the package', async () => {
    const fake = shell({ exchange_import_preview: () => ({ ...PREVIEW, passwords: 0, notes: 0 }) });
    const field = await openPackage(fake);
    fireEvent.change(field, { target: { value: 'passphrase' } });
    fireEvent.blur(field);
    await settle();
    expect(screen.getByText('Nothing new here — you already have all of it.')).toBeTruthy();
    expect(screen.getByText<HTMLButtonElement>('Bring it in').disabled).toBe(true);

    fake.handlers.exchange_import_preview = () => Promise.reject(new Failure('X', 'EXCHANGE_WRONG_PASSPHRASE'));
    fireEvent.change(field, { target: { value: 'wrong' } });
    fireEvent.blur(field);
    await settle();
    expect(toasts()).toContainEqual(['destructive', 'Wrong password, or this file holds nothing for you.']);
    expect(screen.getByLabelText('Password for this transfer')).toBeTruthy();
  });

  const pressButton = (field: HTMLInputElement, focusable: boolean) => {
    const button = screen.getByRole('button', { name: 'Show what arrives' });
    fireEvent.blur(field, { relatedTarget: focusable ? button : null });
    fireEvent.click(button);
  };

  it.each([
    ['Enter', (field: HTMLInputElement) => fireEvent.submit(field.form!)],
    ['the button', () => fireEvent.click(screen.getByRole('button', { name: 'Show what arrives' }))],
    // A press on the button takes the focus from the field first: one ask, not one per event,
    // whether the button takes the focus or not.
    ['the button, which takes the focus from the field', (field: HTMLInputElement) => pressButton(field, true)],
    ['the button, which leaves the focus nowhere', (field: HTMLInputElement) => pressButton(field, false)],
  ])('previews at once on %s, without a second ask when the field is left', async (_how, submit) => {
    const fake = shell({ exchange_import_preview: () => Promise.reject(new Failure('X', 'EXCHANGE_WRONG_PASSPHRASE')) });
    const field = await openPackage(fake);
    fireEvent.change(field, { target: { value: 'wrong' } });
    submit(field);
    await settle();
    expect(toasts()).toEqual([['destructive', 'Wrong password, or this file holds nothing for you.']]);
    fireEvent.blur(field);
    await settle();
    expect(fake.callsOf('exchange_import_preview')).toHaveLength(1);

    fake.handlers.exchange_import_preview = () => PREVIEW;
    submit(field);
    await settle();
    expect(screen.getByTestId('import-preview')).toBeTruthy();
  });

  it('keeps the loaded package, its passphrase and its preview when the file dialog is cancelled', async () => {
    const late = deferred();
    const fake = shell({ exchange_import_preview: () => late.promise });
    const field = await openPackage(fake);
    fireEvent.change(field, { target: { value: 'passphrase' } });
    fireEvent.submit(field.form!);
    // The dialog opens while the preview is still on its way; its answer still belongs to this package.
    fake.shellAnswers.open_dialog = null;
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    late.resolve(PREVIEW);
    await settle();
    expect(fake.callsOf('exchange_import_read_file')).toHaveLength(1);
    expect(screen.getByLabelText<HTMLInputElement>('Password for this transfer').value).toBe('passphrase');
    expect(screen.getByTestId('import-preview')).toBeTruthy();

    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    expect(screen.getByTestId('import-preview')).toBeTruthy();
    fireEvent.click(screen.getByText('Bring it in'));
    await settle();
    expect(fake.callsOf('exchange_import_apply')).toEqual([{ envelopeBase64: 'PKG', passphrase: 'passphrase', expectedPackageId: 'pkg-1' }]);
  });

  it('lets another file be chosen at every step of the import', async () => {
    const fake = shell();
    const field = await openPackage(fake);
    fireEvent.change(field, { target: { value: 'passphrase' } });
    fireEvent.submit(field.form!);
    await settle();
    expect(screen.getByTestId('import-preview')).toBeTruthy();

    fake.shellAnswers.open_dialog = '/home/u/other.vkexchange';
    fake.handlers.exchange_import_read_file = () => 'OTHER';
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    expect(fake.callsOf('exchange_import_read_file')).toEqual([{ path: '/home/u/pkg.vkexchange' }, { path: '/home/u/other.vkexchange' }]);
    expect(screen.queryByTestId('import-preview')).toBeNull();
    const fresh = screen.getByLabelText<HTMLInputElement>('Password for this transfer');
    expect(fresh.value).toBe('');
    fireEvent.change(fresh, { target: { value: 'passphrase' } });
    fireEvent.submit(fresh.form!);
    await settle();
    expect(fake.callsOf('exchange_import_preview').at(-1)).toEqual({ envelopeBase64: 'OTHER', passphrase: 'passphrase' });
  });
});
