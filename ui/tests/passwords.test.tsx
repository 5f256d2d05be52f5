import { fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { safeWebUrl } from '../src/entries/links';
import { resetViewModesForTest } from '../src/entries/viewMode';
import { TranslationProvider } from '../src/i18n';
import {
  categorySuggestions,
  groupCode,
  passwordRuns,
  splitTags,
  toEntryItems,
  totpChipLabel,
  updateRequest,
} from '../src/pages/passwords/logic';
import { PasswordsPage, totpStepsText } from '../src/pages/passwords/PasswordsPage';
import { type CommandHandler, Failure, installFakeShell } from './fakeShell';
import { advance, freshPageState, toastTitles } from './pageRig';

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname + l.search}</div>;
}

// Goes to an address while the page stays shown, as a search hit for an entry of this page does.
function Go() {
  const navigate = useNavigate();
  return (
    <button type="button" data-testid="go" onClick={(e) => navigate(e.currentTarget.value)}>
      go
    </button>
  );
}

function mount(path = '/dashboard/passwoerter') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TranslationProvider>
        <Routes>
          <Route path="/dashboard/passwoerter" element={<PasswordsPage />} />
        </Routes>
      </TranslationProvider>
      <Where />
      <Go />
    </MemoryRouter>,
  );
}

const entry = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  username: 'me',
  url: 'https://example.com',
  entryType: 'login',
  category: 'General',
  tags: [],
  folder: '',
  favorite: false,
  strength: 'strong',
  createdAt: '2026-01-01T00:00:00Z',
  updatedAt: '2026-01-01T00:00:00Z',
  ...extra,
});

function shell(handlers: Record<string, CommandHandler> = {}, list: unknown[] = [entry('e1', 'Mail')]) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_entries: () => list,
    list_totp_entries: () => [],
    get_entry_custom_fields: () => [],
    get_entry_password_history: () => [],
    get_entry_password: () => 'pw',
    copy_sensitive_text: () => null,
    ...handlers,
  });
}

beforeEach(() => {
  freshPageState();
  vi.setSystemTime(1_000_000_000_000);
  resetViewModesForTest();
});
afterEach(() => vi.useRealTimers());

describe('page rules', () => {
  it('splits tags at commas and semicolons', () => {
    expect(splitTags('Work; Private,,Bank')).toEqual(['Work', 'Private', 'Bank']);
    expect(splitTags(' ; , ')).toEqual([]);
  });

  it('sends a trimmed new password only when one was typed, custom fields only once loaded', () => {
    const form = { name: ' N ', username: ' u ', password: '  new pw  ', url: ' x ', category: ' ', totpImport: '', tags: 'a', folder: ' f ' };
    expect(updateRequest('id', form, null, 'General')).toEqual({
      id: 'id', name: 'N', username: 'u', url: 'x', category: 'General', tags: ['a'], folder: 'f', password: 'new pw',
    });
    expect(updateRequest('id', { ...form, password: '   ' }, [], 'General')).not.toHaveProperty('password');
    expect(updateRequest('id', form, [], 'General')).toHaveProperty('customFields', []);
  });

  it.each([
    ['example.com/login', 'https://example.com/login'],
    ['http://a.example', 'http://a.example/'],
    ['ftp://files.example', null],
    ['javascript:alert(1)', null],
    ['http://exa mple.com', null],
  ])('opens %s as %s', (text, url) => {
    expect(safeWebUrl(text)).toBe(url);
  });

  it('colours passwords by class and groups codes', () => {
    expect(passwordRuns('ab12!ä ')).toEqual([
      { cls: 'letter', text: 'ab' },
      { cls: 'digit', text: '12' },
      { cls: 'symbol', text: '!' },
      { cls: 'letter', text: 'ä' },
      { cls: 'symbol', text: ' ' },
    ]);
    expect(groupCode('123456')).toBe('123 456');
    expect(groupCode('12345678')).toBe('123 456 78');
  });

  it('labels TOTP chips by issuer and name', () => {
    expect(totpChipLabel({ issuer: 'Bank', name: 'me' })).toBe('Bank · me');
    expect(totpChipLabel({ issuer: 'Bank', name: 'bank' })).toBe('bank');
    expect(totpChipLabel({ issuer: 'Bank', name: '' })).toBe('Bank');
  });

  it('suggests the fixed categories only without own ones', () => {
    expect(categorySuggestions([], 'Allgemein')).toEqual(['Allgemein', 'Email', 'Development', 'Entertainment', 'Shopping', 'Finance']);
    expect(categorySuggestions(toEntryItems([entry('a', 'A', { category: 'Z' }), entry('b', 'B', { category: 'Y' })]), 'General')).toEqual(['Y', 'Z']);
  });

  it('changes the step text only at boundaries of the periods in use', () => {
    expect(totpStepsText([], 29_999)).toBe(totpStepsText([], 0));
    expect(totpStepsText([], 30_000)).not.toBe(totpStepsText([], 29_999));
    expect(totpStepsText([{ period: 60 }, { period: 60 }], 30_000)).toBe('0');
  });
});

describe('passwords page', () => {
  it('creates an entry with three tags and the default category', async () => {
    const fake = shell({ create_entry: () => ({ id: 'n' }) });
    mount();
    await advance();
    fireEvent.click(screen.getByText('New Password', { selector: 'button' }));
    fireEvent.change(screen.getByPlaceholderText('e.g. Google Account'), { target: { value: 'Bank' } });
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: ' p w ' } });
    fireEvent.change(screen.getByPlaceholderText('e.g. Email'), { target: { value: '' } });
    fireEvent.change(screen.getByPlaceholderText('e.g. Work, Private (comma separated)'), { target: { value: 'Work; Private,,Bank' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('create_entry')).toEqual([
      {
        request: {
          name: 'Bank', username: '', password: ' p w ', url: '', category: 'General',
          tags: ['Work', 'Private', 'Bank'], customFields: [], folder: '',
        },
      },
    ]);
    expect(toastTitles()).toContain('Password added');
  });

  it('refuses a blank name and shows a duplicate name in the dialog', async () => {
    const fake = shell({ create_entry: () => { throw new Failure('VALIDATION_ERROR', 'Validation error: DUPLICATE_NAME'); } });
    mount();
    await advance();
    fireEvent.click(screen.getByText('New Password', { selector: 'button' }));
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(screen.getByText('Name is a required field.')).toBeTruthy();
    expect(fake.callsOf('create_entry')).toHaveLength(0);
    fireEvent.change(screen.getByPlaceholderText('e.g. Google Account'), { target: { value: 'Mail' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(screen.getByText('An entry named “Mail” already exists. Please choose a different name.')).toBeTruthy();
  });

  it('does not reveal or copy an entry without password', async () => {
    const fake = shell({}, [entry('e1', 'Mail', { strength: 'none' })]);
    mount();
    await advance();
    const row = screen.getByTestId('entry-e1');
    expect(within(row).getByText('no password')).toBeTruthy();
    expect(within(row).getByLabelText<HTMLButtonElement>('Copy password').disabled).toBe(true);
    fireEvent.click(within(row).getByLabelText('Copy password'));
    expect(fake.callsOf('get_entry_password')).toHaveLength(0);
  });

  it('reveals a password and hides it again', async () => {
    shell({ get_entry_password: () => 'ab12!' });
    mount();
    await advance();
    const row = screen.getByTestId('entry-e1');
    fireEvent.click(within(row).getByLabelText('Show password'));
    await advance();
    expect(within(row).getByTestId('password-area').textContent).toBe('ab12!');
    fireEvent.click(within(row).getByLabelText('Hide password'));
    await advance();
    expect(within(row).getByTestId('password-area').textContent).toBe('••••••••••••');
  });

  it('duplicates with the copy name, and ends on a failed read without creating', async () => {
    let fail = false;
    const fake = shell({
      get_entry_password: () => {
        if (fail) throw new Failure('INTERNAL', 'x');
        return 'pw';
      },
      get_entry_custom_fields: () => [{ label: 'PIN', value: '1', kind: 'password', sensitive: true }],
      create_entry: () => ({ id: 'n' }),
    });
    mount();
    await advance();
    fireEvent.click(screen.getByLabelText('Duplicate'));
    fireEvent.click(screen.getByLabelText('Duplicate'));
    await advance();
    expect(fake.callsOf('create_entry')).toEqual([
      {
        request: {
          name: 'Mail (copy)', username: 'me', password: 'pw', url: 'https://example.com', category: 'General',
          tags: [], folder: '', customFields: [{ label: 'PIN', value: '1', kind: 'password', sensitive: true }],
        },
      },
    ]);
    expect(toastTitles()).toContain('Copy created.');
    fail = true;
    fireEvent.click(screen.getByLabelText('Duplicate'));
    await advance();
    expect(fake.callsOf('create_entry')).toHaveLength(1);
    expect(toastTitles()).toContain('The entry could not be duplicated.');
  });

  it('sends an edited password trimmed and deletes after confirming', async () => {
    const fake = shell({ update_entry: () => null, delete_entry: () => null });
    mount();
    await advance();
    fireEvent.click(screen.getByLabelText('Edit'));
    await advance();
    fireEvent.change(screen.getByPlaceholderText('Leave empty to keep existing password'), { target: { value: '  s3cret  ' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toEqual([
      {
        request: {
          id: 'e1', name: 'Mail', username: 'me', url: 'https://example.com', category: 'General',
          tags: [], folder: '', customFields: [], password: 's3cret',
        },
      },
    ]);
    fireEvent.click(screen.getByLabelText('Delete'));
    fireEvent.click(screen.getByText('Delete', { selector: '.vk-modal-button span' }));
    await advance();
    expect(fake.callsOf('delete_entry')).toEqual([{ id: 'e1' }]);
    expect(toastTitles()).toContain('Entry deleted');
  });

  it('leaves the custom fields out of an edit when they could not be read', async () => {
    const fake = shell({
      update_entry: () => null,
      get_entry_custom_fields: () => {
        throw new Error('read failed');
      },
    });
    mount();
    await advance();
    fireEvent.click(screen.getByLabelText('Edit'));
    await advance();
    fireEvent.change(screen.getByDisplayValue('me'), { target: { value: 'me2' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toHaveLength(1);
    expect((fake.callsOf('update_entry')[0] as { request: object }).request).not.toHaveProperty('customFields');
  });

  it('drops late custom fields of another entry, in the edit dialog and in the details', async () => {
    const fieldOf = (label: string) => ({ label, value: label, kind: 'text', sensitive: false });
    let releaseMail: (v: unknown) => void = () => {};
    const fake = shell(
      {
        update_entry: () => null,
        get_entry_custom_fields: (args) =>
          (args as { id: string }).id === 'e1' ? new Promise((r) => (releaseMail = r)) : [fieldOf('bank-field')],
      },
      [entry('e1', 'Mail'), entry('e2', 'Bank')],
    );
    mount();
    await advance();
    fireEvent.click(within(screen.getByTestId('entry-e1')).getByLabelText('Edit'));
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.click(within(screen.getByTestId('entry-e2')).getByLabelText('Edit'));
    await advance();
    releaseMail([fieldOf('mail-field')]);
    await advance();
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect((fake.callsOf('update_entry')[0] as { request: { customFields: unknown } }).request.customFields).toEqual([fieldOf('bank-field')]);

    fireEvent.click(screen.getByTestId('entry-e1'));
    fireEvent.click(screen.getByTestId('entry-e2'));
    await advance();
    releaseMail([fieldOf('mail-field')]);
    await advance();
    expect(within(screen.getByTestId('entry-e2')).getByText('bank-field', { selector: '.vk-detail-label' })).toBeTruthy();
    expect(screen.queryByText('mail-field', { selector: '.vk-detail-label' })).toBeNull();
  });

  it('refuses to open an ftp address', async () => {
    const fake = shell({ open_external_url: () => null }, [entry('e1', 'Mail', { url: 'ftp://files.example' })]);
    mount();
    await advance();
    fireEvent.click(screen.getByLabelText('Open website'));
    await advance();
    expect(fake.callsOf('open_external_url')).toHaveLength(0);
    expect(toastTitles()).toContain('Unsafe or invalid link');
  });

  it('opens the entry of the address once and removes the parameter', async () => {
    const fake = shell({}, [entry('e1', 'Mail'), entry('e2', 'Bank')]);
    mount('/dashboard/passwoerter?entry=e2');
    await advance();
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/passwoerter');
    expect(screen.getByTestId('entry-e2').getAttribute('aria-expanded')).toBe('true');
    expect(fake.callsOf('get_entry_custom_fields')).toEqual([{ id: 'e2' }]);
  });

  it('opens an entry named by a later address while the page is shown', async () => {
    shell({}, [entry('e1', 'Mail'), entry('e2', 'Bank')]);
    mount('/dashboard/passwoerter?entry=e2');
    await advance();
    screen.getByTestId<HTMLButtonElement>('go').value = '/dashboard/passwoerter?entry=e1';
    fireEvent.click(screen.getByTestId('go'));
    await advance();
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/passwoerter');
    expect(screen.getByTestId('entry-e1').getAttribute('aria-expanded')).toBe('true');
    // The same entry named again stays open instead of closing.
    screen.getByTestId<HTMLButtonElement>('go').value = '/dashboard/passwoerter?entry=e1';
    fireEvent.click(screen.getByTestId('go'));
    await advance();
    expect(screen.getByTestId('entry-e1').getAttribute('aria-expanded')).toBe('true');
  });

  it('reloads the TOTP list once after a step boundary', async () => {
    vi.setSystemTime(1_000_000_010_000); // 10 s before a 30-second boundary
    const fake = shell();
    mount();
    await advance(0);
    const before = fake.callsOf('list_totp_entries').length;
    await advance(9_000);
    expect(fake.callsOf('list_totp_entries').length).toBe(before);
    await advance(2_000);
    expect(fake.callsOf('list_totp_entries').length).toBe(before + 1);
    await advance(5_000);
    expect(fake.callsOf('list_totp_entries').length).toBe(before + 1);
  });

  it('pairs a TOTP account and copies its code without spaces', async () => {
    const fake = shell({
      list_totp_entries: () => [
        { id: 't1', name: 'me', issuer: 'Example', domain: 'www.example.com', code: '123456', remainingSeconds: 10, period: 30 },
      ],
      get_totp_code: () => ({ code: '654 321', remainingSeconds: 20 }),
    });
    mount();
    await advance();
    fireEvent.click(screen.getByText('123 456'));
    await advance();
    expect(fake.callsOf('copy_sensitive_text')).toEqual([{ text: '654321' }]);
    expect(toastTitles()).toContain('2FA code copied');
  });
});
