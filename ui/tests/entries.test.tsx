import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetCachedReads } from '../src/api';
import { CustomFieldEditor, menuOpensBelow } from '../src/entries/CustomFieldEditor';
import type { CustomFieldDto } from '../src/entries/customFields';
import { useEntryDeepLink } from '../src/entries/deepLink';
import { EntrySearchBox } from '../src/entries/EntrySearchBox';
import { FieldInput } from '../src/entries/FieldInput';
import { entrySearchWanted, searchFields } from '../src/entries/entrySearch';
import { totpSecondsLeft, totpTimeStep } from '../src/entries/totpTime';
import { readViewMode, resetViewModesForTest, ViewModeToggle, writeViewMode } from '../src/entries/viewMode';
import { LOCALE_STORAGE_KEY, TranslationProvider } from '../src/i18n';
import { Failure, installFakeShell } from './fakeShell';

beforeEach(() => {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  forgetCachedReads(true);
  resetViewModesForTest();
});

describe('TOTP time step', () => {
  it.each([
    [30, 29_500, 0, 1],
    [30, 30_000, 1, 30],
    [30, 59_999, 1, 1],
    [0, 30_000, 1, 30],
    [undefined, 45_000, 1, 15],
    [Number.NaN, 45_000, 1, 15],
    [-5, 45_000, 1, 15],
    [60.9, 61_000, 1, 59],
    [0.4, 1_000, 0, 29],
  ])('period %s at %s ms: step %s, %s s left', (period, now, step, left) => {
    expect(totpTimeStep(period, now)).toBe(step);
    expect(totpSecondsLeft(period, now)).toBe(left);
  });
});

describe('field input', () => {
  it('keeps the required mark on the line of its label, not on a line of its own', () => {
    // The label is a column; each of its children is a line.
    render(<FieldInput label="Name" icon="tag" value="" onChange={() => undefined} required />);
    const label = document.querySelector('label.vk-field-label')!;
    expect(label.children).toHaveLength(1);
    expect(label.children[0].textContent).toBe('Name*');
    expect(screen.getByLabelText(/^Name/)).toBeInstanceOf(HTMLInputElement);
  });
});

describe('view mode', () => {
  it('ignores a stored mode other than list or tiles', () => {
    window.localStorage.setItem('vornakite.view.notes', 'grid');
    expect(readViewMode('notes', 'tiles')).toBe('tiles');
    window.localStorage.setItem('vornakite.view.notes', 'list');
    expect(readViewMode('notes', 'tiles')).toBe('list');
  });

  it('keeps a mode for the run even when storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    writeViewMode('contacts', 'list');
    expect(readViewMode('contacts', 'tiles')).toBe('list');
  });
});

describe('view mode toggle', () => {
  it('names its buttons and marks the active one', () => {
    render(
      <TranslationProvider>
        <ViewModeToggle mode="tiles" onChange={() => {}} />
      </TranslationProvider>,
    );
    expect(screen.getByRole('group', { name: 'View' })).toBeTruthy();
    expect(screen.getByLabelText('Show as list').getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByLabelText('Show as tiles').getAttribute('aria-pressed')).toBe('true');
  });
});

describe('entry deep link', () => {
  function Page({ onId }: { onId: (id: string | null) => void }) {
    const id = useEntryDeepLink();
    const loc = useLocation();
    onId(id);
    return <div data-testid="where">{loc.pathname + loc.search + loc.hash}</div>;
  }

  it('takes the entry once and removes it from the address', () => {
    const seen: (string | null)[] = [];
    render(
      <MemoryRouter initialEntries={['/dashboard/passwoerter?entry=a%2Fb#top']}>
        <Routes>
          <Route path="/dashboard/passwoerter" element={<Page onId={(id) => seen.push(id)} />} />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/passwoerter#top');
    expect(new Set(seen)).toEqual(new Set(['a/b']));
  });
});

function Editor({ initial, onFields }: { initial: CustomFieldDto[]; onFields?: (f: CustomFieldDto[]) => void }) {
  const [fields, setFields] = useState(initial);
  return (
    <TranslationProvider>
      <CustomFieldEditor
        fields={fields}
        onChange={(f) => {
          setFields(f);
          onFields?.(f);
        }}
      />
    </TranslationProvider>
  );
}

const field = (label: string, extra: Partial<CustomFieldDto> = {}): CustomFieldDto => ({
  label,
  value: `v-${label}`,
  kind: 'text',
  sensitive: false,
  ...extra,
});

describe('custom field editor', () => {
  const add = (label: string, value: string, kind?: string) => {
    if (kind) fireEvent.change(screen.getByLabelText('Kind of field'), { target: { value: kind } });
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: label } });
    fireEvent.change(screen.getByLabelText('Value'), { target: { value } });
    fireEvent.click(screen.getByText('Add field'));
  };

  it('stores a password-kind field as sensitive and masks it', () => {
    let last: CustomFieldDto[] = [];
    render(<Editor initial={[]} onFields={(f) => (last = f)} />);
    add('  PIN ', ' 1234 ', 'password');
    expect(last).toEqual([{ label: 'PIN', value: '1234', kind: 'password', sensitive: true }]);
    expect(screen.getByText('••••••••')).toBeTruthy();
    expect(screen.queryByText('1234')).toBeNull();
  });

  it('keeps the sensitive mark when the kind changes', () => {
    let last: CustomFieldDto[] = [];
    render(<Editor initial={[field('Q', { sensitive: true })]} onFields={(f) => (last = f)} />);
    fireEvent.click(screen.getByLabelText('More actions'));
    fireEvent.click(screen.getByText('Edit'));
    fireEvent.change(screen.getByLabelText('Kind of field'), { target: { value: 'url' } });
    fireEvent.click(screen.getByText('Apply change'));
    expect(last[0]).toMatchObject({ kind: 'url', sensitive: true });
  });

  it.each([
    ['date', 'YYYY-MM-DD'],
    ['phone', 'Phone number with country code'],
  ])('asks for a %s value with the placeholder %j', (kind, placeholder) => {
    render(<Editor initial={[]} />);
    fireEvent.change(screen.getByLabelText('Kind of field'), { target: { value: kind } });
    expect(screen.getByPlaceholderText(placeholder)).toBeTruthy();
  });

  it('refuses an empty label', () => {
    const onFields = vi.fn();
    render(<Editor initial={[]} onFields={onFields} />);
    add('  ', 'x');
    expect(onFields).not.toHaveBeenCalled();
    expect(screen.getByText('Enter a label, then add the field.')).toBeTruthy();
  });

  it('refuses an eleventh field but still edits one of ten', () => {
    let last: CustomFieldDto[] = [];
    const ten = Array.from({ length: 10 }, (_, i) => field(`f${i}`));
    render(<Editor initial={ten} onFields={(f) => (last = f)} />);
    expect(screen.getByText('At most ten custom fields per entry.')).toBeTruthy();
    expect((screen.getByText('Add field').closest('button') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByLabelText<HTMLInputElement>('Label').disabled).toBe(true);
    fireEvent.click(screen.getAllByLabelText('More actions')[3]);
    expect(screen.getByText<HTMLButtonElement>('Insert field above').disabled).toBe(true);
    fireEvent.click(screen.getByText('Edit'));
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: 'changed' } });
    fireEvent.click(screen.getByText('Apply change'));
    expect(last).toHaveLength(10);
    expect(last[3].label).toBe('changed');
  });

  it('moves, inserts at a position and removes rows', () => {
    let last: CustomFieldDto[] = [];
    render(<Editor initial={[field('a'), field('b')]} onFields={(f) => (last = f)} />);
    fireEvent.click(screen.getAllByLabelText('More actions')[0]);
    expect(screen.getByText<HTMLButtonElement>('Move up').disabled).toBe(true);
    fireEvent.click(screen.getByText('Move down'));
    expect(last.map((f) => f.label)).toEqual(['b', 'a']);
    fireEvent.click(screen.getAllByLabelText('More actions')[1]);
    fireEvent.click(screen.getByText('Insert field above'));
    expect(screen.getByText('New field at position 2')).toBeTruthy();
    add('mid', '');
    expect(last.map((f) => f.label)).toEqual(['b', 'mid', 'a']);
    fireEvent.click(screen.getAllByLabelText('More actions')[0]);
    fireEvent.click(screen.getByText('Remove field'));
    expect(last.map((f) => f.label)).toEqual(['mid', 'a']);
  });

  it.each([
    // [row to edit, action on another row, the rows after applying the edit]
    [2, (menus: HTMLElement[]) => [menus[0], 'Remove field'] as const, ['b', 'changed']],
    [0, (menus: HTMLElement[]) => [menus[0], 'Move down'] as const, ['b', 'changed', 'c']],
    [1, (menus: HTMLElement[]) => [menus[2], 'Move up'] as const, ['a', 'c', 'changed']],
  ])('an edit of row %i applies to its own field after rows change', (row, action, expected) => {
    let last: CustomFieldDto[] = [];
    render(<Editor initial={[field('a'), field('b'), field('c')]} onFields={(f) => (last = f)} />);
    fireEvent.click(screen.getAllByLabelText('More actions')[row]);
    fireEvent.click(screen.getByText('Edit'));
    const [menu, item] = action(screen.getAllByLabelText('More actions'));
    fireEvent.click(menu);
    fireEvent.click(screen.getByText(item));
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: 'changed' } });
    fireEvent.click(screen.getByText('Apply change'));
    expect(last.map((f) => f.label)).toEqual(expected);
  });

  it('keeps an insert position on its place when a row above it is removed', () => {
    let last: CustomFieldDto[] = [];
    render(<Editor initial={[field('a'), field('b'), field('c')]} onFields={(f) => (last = f)} />);
    fireEvent.click(screen.getAllByLabelText('More actions')[2]);
    fireEvent.click(screen.getByText('Insert field above'));
    fireEvent.click(screen.getAllByLabelText('More actions')[0]);
    fireEvent.click(screen.getByText('Remove field'));
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: 'new' } });
    fireEvent.click(screen.getByText('Add field'));
    expect(last.map((f) => f.label)).toEqual(['b', 'new', 'c']);
  });

  it('opens the menu below only with more than 224 px of room', () => {
    expect(menuOpensBelow(500, 725)).toBe(true);
    expect(menuOpensBelow(500, 724)).toBe(false);
  });
});

describe('entry search', () => {
  const fields = [
    { label: 'Name', value: 'axb and A.B here', secret: false },
    { label: 'Password', value: 'pa.b', secret: true },
  ];

  it('takes the query literally and ignores case', () => {
    const found = searchFields(fields, ' a.b ');
    expect(found.map((m) => [m.label, m.secret, m.match])).toEqual([
      ['Name', false, 'A.B'],
      ['Password', true, ''],
    ]);
    expect(found[1].before + found[1].after).toBe('');
  });

  it('reports a label match with context even for a secret field', () => {
    const found = searchFields(fields, 'word');
    expect(found).toEqual([{ label: 'Password', secret: false, before: 'Pass', match: 'word', after: '' }]);
  });

  it('keeps 60 characters before and 100 after', () => {
    const value = `${'x'.repeat(80)}HIT${'y'.repeat(120)}`;
    const [m] = searchFields([{ label: 'L', value, secret: false }], 'hit');
    expect(m.before).toBe('x'.repeat(60));
    expect(m.after).toBe('y'.repeat(100));
  });

  it.each([
    [3, 0, true],
    [2, 400, false],
    [0, 401, true],
  ])('is wanted with %s fields and %s characters of notes: %s', (count, length, wanted) => {
    expect(entrySearchWanted(count, length)).toBe(wanted);
  });

  describe('box', () => {
    beforeEach(() => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    });
    afterEach(() => vi.useRealTimers());

    const advance = (ms: number) =>
      act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });

    it('shows a password match as protected, never the password', async () => {
      installFakeShell({
        get_locale_pref: () => 'en',
        get_entries: () => [{ id: 'e1', name: 'Bank', username: 'me', entryType: 'login', tags: [] }],
        get_entry_password: () => 'secret-a.b',
        get_entry_notes: () => '',
        get_entry_custom_fields: () => [],
      });
      render(
        <TranslationProvider>
          <EntrySearchBox entryId="e1" />
        </TranslationProvider>,
      );
      fireEvent.change(screen.getByPlaceholderText('Find in this entry…'), { target: { value: 'a.b' } });
      expect(screen.getByTestId('entry-search-result').textContent).toBe('Loading …');
      await advance(200);
      const text = screen.getByTestId('entry-search-result').textContent ?? '';
      expect(text).toContain('1 of 1');
      expect(text).toContain('Match in a protected field');
      expect(text).not.toContain('secret');
    });

    it('reports a failed read', async () => {
      installFakeShell({
        get_locale_pref: () => 'en',
        get_entries: () => [{ id: 'e1', name: 'Bank' }],
        get_entry_password: () => {
          throw new Failure('NOT_FOUND', 'gone');
        },
        get_entry_notes: () => '',
        get_entry_custom_fields: () => [],
      });
      render(
        <TranslationProvider>
          <EntrySearchBox entryId="e1" />
        </TranslationProvider>,
      );
      fireEvent.change(screen.getByPlaceholderText('Find in this entry…'), { target: { value: 'ba' } });
      await advance(200);
      expect(screen.getByTestId('entry-search-result').textContent).toBe('Could not search all fields. Try again.');
    });
  });
});
