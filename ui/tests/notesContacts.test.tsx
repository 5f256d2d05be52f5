import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetViewModesForTest } from '../src/entries/viewMode';
import { ContactsPage } from '../src/pages/contacts/ContactsPage';
import { LOCALE_STORAGE_KEY } from '../src/i18n';
import { categoryForGroup, fieldsForDetails, groupOfCategory, initials } from '../src/pages/contacts/logic';
import { categoryForFolder, folderOfCategory, type Note, noteUpdate } from '../src/pages/notes/logic';
import { NotesPage } from '../src/pages/notes/NotesPage';
import { type CommandHandler, installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

beforeEach(() => {
  freshPageState();
  resetViewModesForTest();
});
afterEach(() => vi.useRealTimers());

const base = { username: '', url: '', tags: [], folder: '', favorite: false, strength: 'none', createdAt: '', updatedAt: '2026-03-01T10:00:00Z' };

describe('note folders', () => {
  it.each([
    ['', 'notes'],
    [' ALLE ', 'notes'],
    [' Work ', 'notes:Work'],
  ])('folder %j is stored as %j', (folder, category) => {
    expect(categoryForFolder(folder)).toBe(category);
  });

  it.each([
    ['secure-note', 'Alle'],
    ['Notes', 'Alle'],
    ['notes: Ideas ', 'Ideas'],
    ['NOTES:', 'Alle'],
    ['Private', 'Private'],
  ])('category %j shows in folder %j', (category, folder) => {
    expect(folderOfCategory(category)).toBe(folder);
  });

  const note: Note = { id: 'n', title: 'T', content: 'text \n', customFields: [], favorite: true, folder: 'Alle', updatedAt: '' };

  it('sends nothing for an unchanged edit and leaves the login fields out', () => {
    expect(noteUpdate(note, { title: ' T ', content: 'text', folder: 'alle' }, [])).toBeNull();
    const update = noteUpdate(note, { title: 'T', content: 'new', folder: '' }, []);
    expect(update).toEqual({ id: 'n', name: 'T', category: 'notes', notes: 'new', customFields: [], favorite: true });
    expect(update).not.toHaveProperty('password');
    expect(update).not.toHaveProperty('username');
    expect(update).not.toHaveProperty('url');
  });
});

describe('notes page', () => {
  function shell(extra: Record<string, CommandHandler> = {}) {
    return installFakeShell({
      get_locale_pref: () => 'en',
      get_entries: () => [{ ...base, id: 'n1', name: 'Wifi', entryType: 'note', category: 'notes:Home' }],
      get_entry_notes: () => 'secret text',
      get_entry_custom_fields: () => [],
      create_entry: () => ({ id: 'x' }),
      update_entry: () => null,
      ...extra,
    });
  }

  it('stores a note in folder Work as notes:Work', async () => {
    const fake = shell();
    mountPage('/dashboard/notizen', <NotesPage />);
    await advance();
    fireEvent.click(screen.getByText('New Note', { selector: 'button' }));
    fireEvent.change(screen.getByPlaceholderText('e.g. Server Credentials'), { target: { value: ' Keys ' } });
    fireEvent.change(screen.getByPlaceholderText('Write your encrypted note here...'), { target: { value: ' body ' } });
    fireEvent.change(screen.getByPlaceholderText('e.g. Work'), { target: { value: 'Work' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('create_entry')).toEqual([
      { request: { name: 'Keys', username: '', password: '', url: '', category: 'notes:Work', notes: 'body', customFields: [] } },
    ]);
  });

  it('sends nothing for an unchanged edit', async () => {
    const fake = shell();
    mountPage('/dashboard/notizen', <NotesPage />);
    await advance();
    fireEvent.click(within(screen.getByTestId('note-n1')).getByLabelText('Edit'));
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toHaveLength(0);
    expect(screen.queryByText('Edit Note')).toBeNull();
  });

  it('wipes note texts while the window is hidden and no dialog is open', async () => {
    shell();
    mountPage('/dashboard/notizen', <NotesPage />);
    await advance();
    expect(screen.getByText('secret text')).toBeTruthy();
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
    await advance();
    expect(screen.queryByText('secret text')).toBeNull();
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
    await advance();
    expect(screen.getByText('secret text')).toBeTruthy();
  });

  describe('a note whose texts were wiped', () => {
    const hide = async (hidden: boolean) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event('visibilitychange'));
      await advance();
    };
    afterEach(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    });

    // The reload after the window came back fails, so the page still holds the wiped note.
    function wipedShell() {
      let lists = 0;
      return shell({
        get_entry_custom_fields: () => [{ label: 'PIN', value: '1234', kind: 'text', sensitive: true }],
        get_entries: () => {
          lists += 1;
          if (lists === 2) throw new Error('list failed');
          return [{ ...base, id: 'n1', name: 'Wifi', entryType: 'note', category: 'notes:Home' }];
        },
      });
    }

    it('is read again before an edit, so the save keeps its text and fields', async () => {
      const fake = wipedShell();
      mountPage('/dashboard/notizen', <NotesPage />);
      await advance();
      await hide(true);
      await hide(false);
      expect(screen.queryByText('secret text')).toBeNull();
      fireEvent.click(within(screen.getByTestId('note-n1')).getByLabelText('Edit'));
      await advance();
      fireEvent.change(screen.getByPlaceholderText('e.g. Server Credentials'), { target: { value: 'Wifi home' } });
      fireEvent.click(screen.getByText('Save'));
      await advance();
      expect(fake.callsOf('update_entry')).toEqual([
        {
          request: {
            id: 'n1',
            name: 'Wifi home',
            category: 'notes:Home',
            notes: 'secret text',
            customFields: [{ label: 'PIN', value: '1234', kind: 'text', sensitive: true }],
            favorite: false,
          },
        },
      ]);
    });

    it('is read again before a copy, and a failed read copies nothing', async () => {
      const fake = wipedShell();
      mountPage('/dashboard/notizen', <NotesPage />);
      await advance();
      await hide(true);
      await hide(false);
      fireEvent.click(within(screen.getByTestId('note-n1')).getByLabelText('Duplicate'));
      await advance();
      expect(fake.callsOf('create_entry')).toEqual([
        {
          request: expect.objectContaining({ name: 'Wifi (copy)', notes: 'secret text', customFields: [expect.objectContaining({ label: 'PIN' })] }) as unknown,
        },
      ]);
      fake.handlers.get_entry_notes = () => {
        throw new Error('read failed');
      };
      await hide(true);
      fireEvent.click(within(screen.getByTestId('note-n1')).getByLabelText('Duplicate'));
      await advance();
      expect(fake.callsOf('create_entry')).toHaveLength(1);
    });

    it('keeps no texts from a load that ends while the window is hidden', async () => {
      let release: (v: unknown) => void = () => {};
      shell({ get_entry_notes: () => new Promise((r) => (release = r)) });
      mountPage('/dashboard/notizen', <NotesPage />);
      await advance();
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
      release('secret text');
      await advance();
      expect(screen.queryByText('secret text')).toBeNull();
    });
  });
});

describe('contacts', () => {
  it('reads groups with any case of the prefix and fills a blank group', () => {
    expect(groupOfCategory('Contacts:Friends')).toBe('Friends');
    expect(groupOfCategory('General')).toBeNull();
    expect(categoryForGroup('  ', 'Familie')).toBe('contacts:Familie');
  });

  it('stores only filled details and keeps foreign fields after them', () => {
    const foreign = { label: 'IBAN', value: 'DE00', kind: 'text', sensitive: true };
    const old = { label: 'phone', value: '1', kind: 'phone', sensitive: false };
    expect(fieldsForDetails({ phone: '', email: '', address: '', birthday: ' 2000-01-01 ', note: '' }, [old, foreign])).toEqual([
      { label: 'birthday', value: '2000-01-01', kind: 'date', sensitive: false },
      foreign,
    ]);
  });

  it.each([
    ['Ada Lovelace', 'AL'],
    ['Ada', 'A'],
    ['  ', '?'],
    ['ada b. king', 'AK'],
  ])('initials of %j are %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it('shows a default group saved in another language by its text in this one, once', async () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, 'de');
    installFakeShell({
      get_locale_pref: () => 'de',
      get_entries: () => [
        { ...base, id: 'c1', name: 'Ada', entryType: 'contact', category: 'contacts:Friends' },
        { ...base, id: 'c2', name: 'Bob', entryType: 'contact', category: 'contacts:freunde' },
        { ...base, id: 'c3', name: 'Cy', entryType: 'contact', category: 'contacts:Chess club' },
      ],
    });
    mountPage('/dashboard/adressbuch', <ContactsPage />);
    await advance();
    expect(within(screen.getByTestId('contact-c1')).getByText(/^Freunde · A$/)).toBeTruthy();
    expect(within(screen.getByTestId('contact-c2')).getByText(/^Freunde · B$/)).toBeTruthy();
    expect(within(screen.getByTestId('contact-c3')).getByText(/^Chess club · C$/)).toBeTruthy();
    const chips = screen.getAllByRole('button', { pressed: false }).map((b) => b.textContent);
    expect(chips.filter((c) => c === 'Freunde')).toHaveLength(1);
    expect(chips).not.toContain('Friends');
    fireEvent.click(screen.getByRole('button', { name: 'Freunde' }));
    expect(screen.getByTestId('contact-c1')).toBeTruthy();
    expect(screen.getByTestId('contact-c2')).toBeTruthy();
    expect(screen.queryByTestId('contact-c3')).toBeNull();
  });

  it('drops a late answer for a contact that is no longer expanded', async () => {
    let releaseAda: (v: unknown) => void = () => {};
    const fake = installFakeShell({
      get_locale_pref: () => 'en',
      get_entries: () => [
        { ...base, id: 'c1', name: 'Ada', entryType: 'contact', category: 'contacts:Friends' },
        { ...base, id: 'c2', name: 'Bob', entryType: 'contact', category: 'contacts:Friends' },
      ],
      get_entry_custom_fields: (args) =>
        (args as { id: string }).id === 'c1'
          ? new Promise((r) => (releaseAda = r))
          : [{ label: 'phone', value: '+49 2', kind: 'phone', sensitive: false }],
      update_entry: () => null,
    });
    mountPage('/dashboard/adressbuch', <ContactsPage />);
    await advance();
    fireEvent.click(screen.getByTestId('contact-c1'));
    fireEvent.click(screen.getByTestId('contact-c2'));
    await advance();
    releaseAda([{ label: 'phone', value: '+49 1', kind: 'phone', sensitive: false }]);
    await advance();
    expect(within(screen.getByTestId('contact-c2')).getByText('+49 2')).toBeTruthy();
    fireEvent.click(within(screen.getByTestId('contact-c2')).getByLabelText('Edit'));
    await advance();
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toEqual([
      { request: { id: 'c2', name: 'Bob', category: 'contacts:Friends', customFields: [{ label: 'phone', value: '+49 2', kind: 'phone', sensitive: false }] } },
    ]);
  });

  it('saves an empty group as the first default group and keeps foreign fields on edit', async () => {
    const foreign = { label: 'customer', value: '42', kind: 'text', sensitive: false };
    const fake = installFakeShell({
      get_locale_pref: () => 'en',
      get_entries: () => [{ ...base, id: 'c1', name: 'Ada', entryType: 'contact', category: 'contacts:Friends' }],
      get_entry_custom_fields: () => [{ label: 'email', value: 'a@b.c', kind: 'email', sensitive: false }, foreign],
      create_entry: () => ({ id: 'x' }),
      update_entry: () => null,
    });
    mountPage('/dashboard/adressbuch', <ContactsPage />);
    await advance();
    fireEvent.click(screen.getByText('New contact', { selector: 'button' }));
    fireEvent.change(screen.getByPlaceholderText('First and last name'), { target: { value: 'Bob' } });
    fireEvent.change(screen.getByPlaceholderText('Family'), { target: { value: '' } });
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('create_entry')).toEqual([
      { request: { name: 'Bob', username: '', password: '', url: '', category: 'contacts:Family', customFields: [] } },
    ]);
    fireEvent.click(within(screen.getByTestId('contact-c1')).getByLabelText('Edit'));
    await advance();
    fireEvent.click(screen.getByText('Save'));
    await advance();
    expect(fake.callsOf('update_entry')).toEqual([
      {
        request: {
          id: 'c1',
          name: 'Ada',
          category: 'contacts:Friends',
          customFields: [{ label: 'email', value: 'a@b.c', kind: 'email', sensitive: false }, foreign],
        },
      },
    ]);
  });
});
