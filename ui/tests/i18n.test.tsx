import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { forgetCachedReads } from '../src/api';
import { flatten } from '../src/i18n/tables';
import { BOOT_LOCALE_ATTRIBUTE, bootScript, bootTextMarkup } from '../src/i18n/boot';
import { LOCALE_STORAGE_KEY, TABLES, translate, TranslationProvider, useTranslation } from '../src/i18n';
import { checkTexts } from '../scripts/check-text-keys.mjs';
import { deferred, installFakeShell } from './fakeShell';

beforeEach(() => forgetCachedReads(true));

const tables = {
  en: new Map([
    ['search.result_count', '{count} entries found'],
    ['x.twice', '{n} and {n} again, {missing} stays'],
    ['x.only_en', 'English only'],
  ]),
  de: new Map([
    ['search.result_count', '{count} Einträge gefunden'],
    ['x.twice', '{n} und nochmal {n}, {missing} bleibt'],
  ]),
};

describe('translate', () => {
  it.each<[string, string, Record<string, unknown> | undefined, string]>([
    ['en', 'search.result_count', { count: 3 }, '3 entries found'],
    ['de', 'search.result_count', { count: 3 }, '3 Einträge gefunden'],
    ['de', 'x.twice', { n: 7, unused: 1 }, '7 und nochmal 7, {missing} bleibt'],
    ['de', 'x.only_en', undefined, 'English only'],
    ['de', 'nowhere.at_all', { count: 1 }, 'nowhere.at_all'],
    ['en', 'x.twice', { n: '$&' }, '$& and $& again, {missing} stays'],
  ])('%s %s %j', (locale, key, params, expected) => {
    expect(translate(locale as 'de' | 'en', key, params, tables)).toBe(expected);
  });

  it('uses the real tables for the given frame texts', () => {
    expect(translate('en', 'search.result_count', { count: 3 })).toBe('3 entries found');
    expect(translate('de', 'router.loading')).toBe('VornaKite wird geladen...');
    expect(translate('de', 'error.unlock.challenge_expired')).toBe('Challenge abgelaufen. Bitte neu starten.');
  });

  it('flattens nested sections and skips leaves that are not text', () => {
    const flat = flatten({ error: { unlock: { a: 'A' } }, n: 1, list: ['x'], ok: 'ok' });
    expect([...flat.entries()]).toEqual([
      ['error.unlock.a', 'A'],
      ['ok', 'ok'],
    ]);
  });
});

function Probe() {
  const { locale, firstRun, t } = useTranslation();
  return <div data-testid="probe">{`${locale}|${firstRun}|${t('screen_protection.locked')}`}</div>;
}

const probe = () => screen.getByTestId('probe').textContent;

describe('TranslationProvider', () => {
  it('starts German from local storage and copies the choice to the back end once', async () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, 'de');
    const shell = installFakeShell({ get_locale_pref: () => null, set_locale_pref: () => null });
    render(<TranslationProvider><Probe /></TranslationProvider>);
    expect(probe()).toBe('de|chosen|Gesperrt');
    await waitFor(() => expect(shell.callsOf('set_locale_pref')).toEqual([{ locale: 'de' }]));
    expect(document.documentElement.lang).toBe('de');
  });

  it('takes the back end preference over an empty storage: pending first, then German', async () => {
    const pref = deferred();
    installFakeShell({ get_locale_pref: () => pref.promise, set_locale_pref: () => null });
    render(<TranslationProvider><Probe /></TranslationProvider>);
    expect(probe()).toBe('en|pending|Locked');
    await act(async () => pref.resolve('de'));
    expect(probe()).toBe('de|chosen|Gesperrt');
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('de');
  });

  it.each([
    ['no stored value', null],
    ['a value that is not a language', 'fr'],
  ])('is unchosen with %s and no back end preference', async (_label, stored) => {
    if (stored) window.localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    const shell = installFakeShell({ get_locale_pref: () => null, set_locale_pref: () => null });
    render(<TranslationProvider><Probe /></TranslationProvider>);
    await waitFor(() => expect(probe()).toBe('en|unchosen|Locked'));
    expect(shell.callsOf('set_locale_pref')).toEqual([]);
  });

  it('ignores a failing preference read and storage that cannot be used', async () => {
    const original = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    try {
      const shell = installFakeShell({ set_locale_pref: () => null });
      render(<TranslationProvider><Probe /></TranslationProvider>);
      // Unreadable storage counts as a choice already made, so the language screen stays away.
      await waitFor(() => expect(shell.callsOf('get_locale_pref')).toHaveLength(1));
      expect(probe()).toBe('en|chosen|Locked');
    } finally {
      Object.defineProperty(window, 'localStorage', original);
    }
  });

  it('setLocale switches, stores and tells the back end', async () => {
    const shell = installFakeShell({ get_locale_pref: () => null, set_locale_pref: () => null });
    const { result } = renderHook(() => useTranslation(), { wrapper: TranslationProvider });
    const before = result.current.t;
    act(() => result.current.setLocale('de'));
    expect(result.current.locale).toBe('de');
    expect(result.current.firstRun).toBe('chosen');
    expect(result.current.t).not.toBe(before);
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('de');
    await waitFor(() => expect(shell.callsOf('set_locale_pref')).toContainEqual({ locale: 'de' }));
  });

  it('refuses use outside the provider', () => {
    expect(() => renderHook(() => useTranslation())).toThrow(
      'useTranslation must be used within a TranslationProvider',
    );
  });
});

describe('text key check', () => {
  function fixture(tables: Record<string, unknown>, source: string) {
    const root = mkdtempSync(join(tmpdir(), 'vk-texts-'));
    mkdirSync(join(root, 'src/i18n/tables'), { recursive: true });
    for (const [name, body] of Object.entries(tables)) {
      writeFileSync(join(root, `src/i18n/tables/${name}.json`), JSON.stringify(body));
    }
    writeFileSync(join(root, 'src/page.tsx'), source);
    return root;
  }

  it('passes on the real sources', () => {
    expect(checkTexts()).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, string, RegExp]>([
    ['a key used but missing', { common: { en: { a: 'A' }, de: { a: 'A' } } }, "t('common.b')", /common\.b missing in en/],
    ['a section without a file', { common: { en: {}, de: {} } }, "const k = 'unlock.pin_heading';", /unlock\.pin_heading missing/],
    ['a key only in English', { common: { en: { a: 'A', b: 'B' }, de: { a: 'A' } } }, '', /common\.b: in en but not in de/],
    ['different placeholders', { common: { en: { a: '{count} x' }, de: { a: '{n} x' } } }, '', /placeholders differ/],
  ])('reports %s', (_label, tables, source, problem) => {
    expect(checkTexts(fixture(tables, source)).join('\n')).toMatch(problem);
  });
});

// What the window paints before the interface's script has run: the page shell's loading line,
// shown by its head script in the stored language.
describe('the page shell before the interface runs', () => {
  const root = document.documentElement;
  // The head script is text that the page runs as it is; here it runs in the tests' own window.
  const runShellScript = () => {
    // eslint-disable-next-line @typescript-eslint/no-implied-eval -- the script is the page's own text, run as the page runs it
    const script = new Function(bootScript()) as () => void;
    script();
  };
  beforeEach(() => {
    root.removeAttribute(BOOT_LOCALE_ATTRIBUTE);
    root.lang = 'de';
  });

  it.each([
    { what: 'a stored German choice', stored: 'de', shown: 'de', lang: 'de' },
    { what: 'a stored English choice', stored: 'en', shown: 'en', lang: 'en' },
    { what: 'no choice', stored: null, shown: null, lang: 'de' },
    { what: 'a value that names no language', stored: 'fr', shown: null, lang: 'de' },
  ])('names the language to show for $what', ({ stored, shown, lang }) => {
    if (stored !== null) window.localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    runShellScript();
    expect(root.getAttribute(BOOT_LOCALE_ATTRIBUTE)).toBe(shown);
    expect(root.lang).toBe(lang);
  });

  it('names none, and fails nothing, when storage cannot be read', () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, 'de');
    const storage = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', { configurable: true, get: () => { throw new DOMException('denied', 'SecurityError'); } });
    try {
      expect(runShellScript).not.toThrow();
    } finally {
      Object.defineProperty(window, 'localStorage', storage);
    }
    expect(root.getAttribute(BOOT_LOCALE_ATTRIBUTE)).toBeNull();
  });

  it("holds the interface's own loading text of each language, as text", () => {
    const holder = document.createElement('div');
    holder.innerHTML = bootTextMarkup();
    const lines = [...holder.querySelectorAll('.vk-boot-text')].map((el) => [el.getAttribute('lang'), el.textContent]);
    expect(lines.sort()).toEqual([
      ['de', TABLES.de.get('router.loading')],
      ['en', TABLES.en.get('router.loading')],
    ]);
    holder.innerHTML = bootTextMarkup({ en: { loading: '<b>"A" & \'B\'</b>' } });
    expect(holder.querySelector('.vk-boot-text')?.textContent).toBe('<b>"A" & \'B\'</b>');
    expect(holder.querySelector('b')).toBeNull();
  });
});
