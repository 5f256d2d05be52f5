import { screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOCALE_STORAGE_KEY } from '../src/i18n';
import { ContactsPage } from '../src/pages/contacts/ContactsPage';
import { NotesPage } from '../src/pages/notes/NotesPage';
import { PasswordsPage } from '../src/pages/passwords/PasswordsPage';
import { WalletsPage } from '../src/pages/wallets/WalletsPage';
import { installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

// A vault that holds one entry of a kind none of these pages lists.
const OTHER = { id: 'x', name: 'Elsewhere', username: '', url: '', entryType: 'totp-only', category: 'other', tags: [], folder: '', favorite: false, strength: 'none', createdAt: '', updatedAt: '' };

describe('list pages without entries', () => {
  it.each<[string, string, ReactElement, string, string]>([
    ['notes', '/dashboard/notizen', <NotesPage />, 'No notes yet. Add the first one.', 'Noch keine Notizen. Leg die erste an.'],
    ['wallets', '/dashboard/wallets', <WalletsPage />, 'No wallets yet. Add the first one.', 'Noch keine Wallets. Leg das erste an.'],
    ['contacts', '/dashboard/adressbuch', <ContactsPage />, 'No contacts yet. Add the first one.', 'Noch keine Kontakte. Leg den ersten an.'],
    ['passwords', '/dashboard/passwoerter', <PasswordsPage />, 'No passwords found', 'Keine Passwörter gefunden'],
  ])('the %s page says so, in both languages', async (_page, path, page, english, german) => {
    for (const [locale, text] of [['en', english], ['de', german]] as const) {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
      installFakeShell({ get_locale_pref: () => locale, get_entries: () => [OTHER], list_totp_entries: () => [] });
      const view = mountPage(path, page);
      await advance();
      expect(screen.getByText(text)).toBeTruthy();
      view.unmount();
    }
  });
});
