import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { TranslationProvider } from '../src/i18n';
import { DashboardLayout } from '../src/layout/DashboardLayout';
import { hitTarget, isCurrentRoute, searchKeyHint } from '../src/layout/navigation';
import { deferred, Failure, installFakeShell, type CommandHandler } from './fakeShell';
import { freshPageState } from './pageRig';

function Where() {
  const location = useLocation();
  return <div data-testid="where">{location.pathname + location.search}</div>;
}

function mount(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TranslationProvider>
        <Routes>
          <Route element={<DashboardLayout />}>
            <Route path="/dashboard/*" element={<div data-testid="page" />} />
            <Route path="/dashboard" element={<div data-testid="page" />} />
          </Route>
          <Route path="/unlock" element={<div data-testid="unlock" />} />
        </Routes>
      </TranslationProvider>
      <Where />
    </MemoryRouter>,
  );
}

const where = () => screen.getByTestId('where').textContent;
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function shell(extra: Record<string, CommandHandler> = {}) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_entries: () => [],
    list_totp_entries: () => [],
    backup_status: () => ({ recoveryPhraseEnrolled: true, changesSinceBackup: 0 }),
    ...extra,
  });
}

beforeEach(freshPageState);

afterEach(() => {
  vi.useRealTimers();
});

describe('rail', () => {
  it.each([
    ['/dashboard', '/dashboard', true],
    ['/dashboard/2fa', '/dashboard', false],
    ['/dashboard/2fa', '/dashboard/2fa', true],
    ['/dashboard/tresore/preview', '/dashboard/tresore', true],
    ['/dashboard/passwoerter', '/dashboard/2fa', false],
  ])('marks %s as current for %s: %s', (path, route, current) => {
    expect(isCurrentRoute(path, route)).toBe(current);
  });

  it('marks only the matching entry and shows the crypto badge', async () => {
    shell();
    mount('/dashboard/2fa');
    await advance(0);
    const current = document.querySelectorAll('[aria-current="page"]');
    expect(current).toHaveLength(1);
    expect(current[0].getAttribute('href')).toBe('/dashboard/2fa');
    expect(screen.getByText('Coming Soon')).toBeTruthy();
    expect(document.documentElement.style.getPropertyValue('--vk-rail')).toBe('16rem');
  });

  it('warms the entry reads once', async () => {
    const fake = shell();
    mount('/dashboard');
    await advance(0);
    expect(fake.callsOf('get_entries')).toHaveLength(1);
    expect(fake.callsOf('list_totp_entries')).toHaveLength(1);
  });

  it('shows the command key on Apple systems', () => {
    expect(searchKeyHint('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')).toBe('⌘ K');
    expect(searchKeyHint('Mozilla/5.0 (X11; Linux x86_64)')).toBe('Strg K');
  });

  it('locks after the backup, dismisses notices and replaces the route', async () => {
    const fake = shell({ lock_app: () => null });
    mount('/dashboard/notizen');
    await advance(0);
    fireEvent.click(screen.getByText('Lock vault'));
    await advance(0);
    expect(fake.callsOf('lock_app')).toHaveLength(1);
    expect(where()).toBe('/unlock');
    const shownTitles = getToastState().toasts.filter((t) => t.open).map((t) => String(t.title));
    expect(shownTitles).toEqual(['App locked']);
  });

  it('starts one lock for two clicks that come before the button is drawn busy', async () => {
    const locked = deferred();
    const fake = shell({ lock_app: () => locked.promise });
    mount('/dashboard');
    await advance(0);
    const button = screen.getByText('Lock vault').closest('button')!;
    act(() => {
      button.click();
      button.click();
    });
    await advance(0);
    locked.resolve(null);
    await advance(0);
    expect(fake.callsOf('lock_app')).toHaveLength(1);
  });

  it('waits at most 3 s for the automatic backup before it locks', async () => {
    const backup = deferred();
    const fake = shell({
      backup_status: () => ({ recoveryPhraseEnrolled: true, changesSinceBackup: 2 }),
      automatic_backup_health: () => ({ enabled: true }),
      refresh_automatic_backup: () => backup.promise,
      lock_app: () => null,
    });
    mount('/dashboard');
    await advance(0);
    fireEvent.click(screen.getByText('Lock vault'));
    await advance(2900);
    expect(fake.callsOf('lock_app')).toHaveLength(0);
    expect(screen.getByText('Locking...')).toBeTruthy();
    await advance(200);
    expect(fake.callsOf('lock_app')).toHaveLength(1);
  });

  it('stays on the page when locking fails', async () => {
    shell({ lock_app: () => { throw new Failure('INTERNAL', 'nope'); } });
    mount('/dashboard');
    await advance(0);
    fireEvent.click(screen.getByText('Lock vault'));
    await advance(0);
    expect(where()).toBe('/dashboard');
    expect(getToastState().toasts.map((t) => String(t.title))).toContain('Error locking');
    expect(screen.getByText('Lock vault')).toBeTruthy();
  });
});

describe('recovery banner', () => {
  it('polls every 30 s and hides on a refusal', async () => {
    let enrolled: boolean | 'fail' = false;
    const fake = shell({
      backup_status: () => {
        if (enrolled === 'fail') throw new Failure('DECOY', 'refused');
        return { recoveryPhraseEnrolled: enrolled };
      },
    });
    mount('/dashboard');
    await advance(0);
    expect(screen.queryByText('Set it up now')).toBeTruthy();
    // At mount the banner reads once and the set-up gate makes its single check; from here on
    // every read is the banner's poll.
    const atMount = fake.callsOf('backup_status').length;
    expect(atMount).toBe(2);
    const polls = () => fake.callsOf('backup_status').length - atMount;
    // A refusal hides a banner that was shown; the next answer decides again.
    enrolled = 'fail';
    await advance(29_000);
    expect(polls()).toBe(0);
    expect(screen.queryByText('Set it up now')).toBeTruthy();
    await advance(1_000);
    expect(screen.queryByText('Set it up now')).toBeNull();
    enrolled = false;
    await advance(30_000);
    expect(screen.queryByText('Set it up now')).toBeTruthy();
    enrolled = true;
    await advance(30_000);
    expect(screen.queryByText('Set it up now')).toBeNull();
    expect(polls()).toBe(3);
  });
});

describe('global search', () => {
  const hits = [
    {
      id: 'a/1',
      name: 'Bank',
      entryType: 'login',
      matches: [
        { field: 'username', custom: false, sensitive: false, excerpt: 'ban@x' },
        { field: 'password', custom: false, sensitive: true, excerpt: null },
      ],
    },
    { id: 'w2', name: 'Cold', entryType: 'watch-wallet', matches: [{ field: 'Seed place', custom: true, sensitive: false, excerpt: 'ban' }] },
  ];

  it('toggles with Ctrl+K', async () => {
    shell();
    mount('/dashboard');
    await advance(0);
    fireEvent.keyDown(window, { key: 'K', ctrlKey: true });
    await advance(50);
    expect(screen.getByPlaceholderText('Type a word or a piece of text …')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    await advance(50);
    expect(screen.queryByPlaceholderText('Type a word or a piece of text …')).toBeNull();
  });

  it('waits for two characters and 180 ms, masks protected matches and wraps', async () => {
    const fake = shell({ search_entries: () => hits });
    mount('/dashboard');
    await advance(0);
    window.dispatchEvent(new Event('vornakite:suche-oeffnen'));
    await advance(50);
    const input = screen.getByPlaceholderText('Type a word or a piece of text …');
    fireEvent.change(input, { target: { value: 'b' } });
    await advance(500);
    expect(screen.getByTestId('search-line').textContent).toBe('At least two characters.');
    expect(fake.callsOf('search_entries')).toHaveLength(0);
    fireEvent.change(input, { target: { value: 'ba' } });
    await advance(100);
    fireEvent.change(input, { target: { value: 'ban' } });
    await advance(179);
    expect(fake.callsOf('search_entries')).toHaveLength(0);
    await advance(1);
    expect(fake.callsOf('search_entries')).toEqual([{ query: 'ban' }]);
    expect(screen.getByText('Match in a protected field')).toBeTruthy();
    expect(screen.getByText('Seed place')).toBeTruthy();
    const selected = () => document.querySelector('[aria-selected="true"] .vk-search-hit-name')?.textContent;
    expect(selected()).toBe('Bank');
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(selected()).toBe('Cold');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(selected()).toBe('Bank');
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    fireEvent.keyDown(input, { key: 'Enter' });
    await advance(0);
    expect(where()).toBe('/dashboard/wallets?entry=w2');
    expect(screen.queryByPlaceholderText('Type a word or a piece of text …')).toBeNull();
  });

  it('shows the failure and closes when the document is hidden', async () => {
    shell({ search_entries: () => { throw new Failure('INTERNAL', 'x'); } });
    mount('/dashboard');
    await advance(0);
    window.dispatchEvent(new Event('vornakite:suche-oeffnen'));
    await advance(50);
    fireEvent.change(screen.getByPlaceholderText('Type a word or a piece of text …'), { target: { value: 'zz' } });
    await advance(200);
    expect(screen.getByTestId('search-line').textContent).toBe('The search failed. Please try again.');
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(0);
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    expect(screen.queryByPlaceholderText('Type a word or a piece of text …')).toBeNull();
  });

  it('encodes the entry id in the target', () => {
    expect(hitTarget('login', 'a/1 b')).toBe('/dashboard/passwoerter?entry=a%2F1%20b');
    expect(hitTarget('something', 'x')).toBe('/dashboard/passwoerter?entry=x');
  });
});

describe('routes', () => {
  it.each(['/dashboard/backup', '/dashboard/tresore/preview', '/dashboard/2fa'])('wraps %s in the layout', async (path) => {
    const { AppRoutes } = await import('../src/App');
    shell();
    render(
      <MemoryRouter initialEntries={[path]}>
        <TranslationProvider>
          <AppRoutes />
        </TranslationProvider>
      </MemoryRouter>,
    );
    await advance(0);
    expect(document.querySelector('.vk-rail')).not.toBeNull();
  });

  it('leaves the sign-in pages without the rail', async () => {
    const { AppRoutes } = await import('../src/App');
    shell();
    render(
      <MemoryRouter initialEntries={['/unlock']}>
        <TranslationProvider>
          <AppRoutes />
        </TranslationProvider>
      </MemoryRouter>,
    );
    await advance(0);
    expect(document.querySelector('.vk-rail')).toBeNull();
    expect(document.documentElement.style.getPropertyValue('--vk-rail')).toBe('');
  });
});
