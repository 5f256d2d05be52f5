import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, type NavigateFunction, Route, Routes, useLocation, useNavigate } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { listHardwareKeys } from '../src/api';
import { getToastState, toast } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { resetCloseStateForTest } from '../src/frame/CloseHandler';
import { resetFileBackupStateForTest } from '../src/frame/FileBackupRefresher';
import { markMediaActivity } from '../src/frame/mediaActivity';
import { Providers } from '../src/frame/Providers';
import { LOCALE_STORAGE_KEY } from '../src/i18n';
import { deferred, Failure, installFakeShell, type CommandHandler } from './fakeShell';
import { freshPageState } from './pageRig';

let navigateTo: NavigateFunction = () => {};

function Where() {
  const location = useLocation();
  navigateTo = useNavigate();
  return <div data-testid="where">{location.pathname + location.search}</div>;
}

function Page({ name }: { name: string }) {
  return <div data-testid="page">{name}</div>;
}

function mount(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Providers>
        <Routes>
          <Route path="*" element={<Page name="page" />} />
        </Routes>
      </Providers>
      <Where />
    </MemoryRouter>,
  );
}

const where = () => screen.getByTestId('where').textContent;
const pageShown = () => screen.queryByTestId('page') !== null;
const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

const allow = (extra: Record<string, CommandHandler> = {}) =>
  installFakeShell({
    get_locale_pref: () => 'en',
    resolve_route: () => ({ allowCurrent: true, targetPath: '/dashboard', reason: 'vault_unlocked' }),
    report_user_activity: () => null,
    backup_status: () => ({ changesSinceBackup: 0 }),
    refresh_file_backup: () => true,
    ...extra,
  });

beforeEach(() => {
  freshPageState();
  vi.setSystemTime(1_000_000);
  resetCloseStateForTest();
  resetFileBackupStateForTest();
  markMediaActivity(0);
});
afterEach(() => {
  resetToastsForTest();
  vi.useRealTimers();
});

describe('route guard', () => {
  it('shows only the desktop notice outside the shell', () => {
    mount('/dashboard');
    expect(screen.getByText('Desktop app required')).toBeTruthy();
    expect(pageShown()).toBe(false);
  });

  it('shows the loading view until the first answer, then the page', async () => {
    const answer = deferred();
    allow({ resolve_route: () => answer.promise });
    mount('/dashboard');
    expect(screen.getByText('VornaKite is loading...')).toBeTruthy();
    expect(pageShown()).toBe(false);
    // The spinning glyph's gradient is in the document, or the glyph would draw nothing.
    const spinner = document.querySelector('svg[data-glyph="sync"]')!;
    const gradient = /^url\(#(.+)\)$/.exec(spinner.getAttribute('stroke')!)![1];
    expect(document.getElementById(gradient)?.tagName).toBe('linearGradient');
    await act(async () => answer.resolve({ allowCurrent: true, targetPath: '/dashboard', reason: 'vault_unlocked' }));
    expect(pageShown()).toBe(true);
  });

  it.each<[string, object, string, boolean]>([
    ['redirects to the target', { allowCurrent: false, targetPath: '/setup', reason: 'pin_not_configured' }, '/setup', false],
    ['shows the page when the target is the current path', { allowCurrent: false, targetPath: '/dashboard', reason: 'x' }, '/dashboard', true],
  ])('%s', async (_label, decision, path, shown) => {
    const shell = allow({ resolve_route: (a) => ((a as { path: string }).path === '/dashboard' ? decision : new Promise(() => {})) });
    mount('/dashboard');
    await flush();
    expect(where()).toBe(path);
    expect(pageShown()).toBe(shown);
    expect(shell.callsOf('resolve_route')[0]).toEqual({ path: '/dashboard' });
  });

  it.each([
    ['/dashboard/backup', '/unlock', false],
    ['/setup', '/setup', true],
  ])('on a failing check of %s ends on %s', async (path, expected, shown) => {
    allow({ resolve_route: (a) => {
      if ((a as { path: string }).path === '/unlock') return new Promise(() => {});
      throw new Failure('INTERNAL', 'no');
    } });
    mount(path);
    await flush();
    expect(where()).toBe(expected);
    expect(pageShown()).toBe(shown);
  });

  it('drops an answer for a path that is no longer current', async () => {
    const stale = deferred();
    const fresh = deferred();
    allow({ resolve_route: (a) => ((a as { path: string }).path === '/dashboard/backup' ? stale.promise : fresh.promise) });
    mount('/dashboard/backup');
    await flush();
    act(() => navigateTo('/dashboard/2fa'));
    await act(async () => stale.resolve({ allowCurrent: false, targetPath: '/unlock', reason: 'pin_not_verified' }));
    expect(where()).toBe('/dashboard/2fa');
    expect(pageShown()).toBe(false);
    await act(async () => fresh.resolve({ allowCurrent: true, targetPath: '/dashboard', reason: 'vault_unlocked' }));
    expect(pageShown()).toBe(true);
  });

  it('warns on every check that reports no entry plane', async () => {
    allow({ resolve_route: () => ({ allowCurrent: true, targetPath: '/dashboard/tresore', reason: 'vault_unlocked_without_entry_plane' }) });
    mount('/dashboard/tresore');
    await flush();
    act(() => navigateTo('/dashboard/tresore/preview'));
    await flush();
    const warnings = getToastState().toasts.filter((t) => t.title === 'No active login stego open');
    expect(warnings).toHaveLength(2);
    expect(warnings[0].variant).toBe('warning');
  });
});

describe('render errors', () => {
  let broken = false;
  function Flaky() {
    if (broken) throw new Error('render failed');
    return <div data-testid="page">recovered</div>;
  }

  it('replaces only the failed page and renders it again on retry', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    allow();
    broken = true;
    render(
      <MemoryRouter initialEntries={['/dashboard']}>
        <Providers>
          <Flaky />
        </Providers>
      </MemoryRouter>,
    );
    await flush();
    expect(screen.getByText('Error Occurred')).toBeTruthy();
    broken = false;
    fireEvent.click(screen.getByText('Try Again'));
    expect(screen.getByText('recovered')).toBeTruthy();
  });

  it('shows the next route\'s own page after a page failed, as when a lock sends the window to /unlock', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function FailsOnBackup() {
      const { pathname } = useLocation();
      if (pathname === '/dashboard/backup') throw new Error('render failed');
      return <div data-testid="page">{pathname}</div>;
    }
    const shell = allow();
    render(
      <MemoryRouter initialEntries={['/dashboard/backup']}>
        <Providers>
          <FailsOnBackup />
        </Providers>
      </MemoryRouter>,
    );
    await flush();
    expect(screen.getByText('Error Occurred')).toBeTruthy();
    shell.emit('app-locked', 'auto_lock');
    await flush();
    expect(screen.queryByText('Error Occurred')).toBeNull();
    expect(screen.getByTestId('page').textContent).toBe('/unlock');
  });

  it('does not show a page on a route change before any check has succeeded', async () => {
    allow({ resolve_route: (a) => {
      if ((a as { path: string }).path === '/') throw new Failure('INTERNAL', 'no');
      return new Promise(() => {});
    } });
    mount('/');
    await flush();
    expect(pageShown()).toBe(true);
    act(() => navigateTo('/dashboard/backup'));
    await flush();
    expect(pageShown()).toBe(false);
    expect(screen.getByText('VornaKite is loading...')).toBeTruthy();
  });
});

describe('lock events', () => {
  it('"app-locked" empties the cache, the notices and goes to /unlock', async () => {
    const shell = allow({ list_hardware_keys: () => [] });
    mount('/dashboard/passwoerter');
    await flush();
    await listHardwareKeys();
    toast('something');
    shell.emit('app-locked', 'auto_lock');
    await flush();
    expect(where()).toBe('/unlock');
    expect(getToastState().toasts.every((t) => !t.open)).toBe(true);
    await listHardwareKeys();
    expect(shell.callsOf('list_hardware_keys')).toHaveLength(2);
  });

  it('"system-sleep" runs the backup, locks and goes to /unlock whatever the payload', async () => {
    const shell = allow({
      backup_status: () => ({ changesSinceBackup: 1 }),
      automatic_backup_health: () => ({ enabled: true }),
      refresh_automatic_backup: () => true,
      lock_app: () => { throw new Failure('VAULT_LOCKED', 'already'); },
    });
    mount('/dashboard');
    await flush();
    shell.emit('system-sleep', 'resumed_from_suspend');
    await flush();
    expect(shell.calls.map((c) => c.command).filter((c) => ['refresh_automatic_backup', 'lock_app'].includes(c)))
      .toEqual(['refresh_automatic_backup', 'lock_app']);
    expect(where()).toBe('/unlock');
  });

  it.each([
    ['en', 'App locked'],
    ['de', 'App gesperrt'],
  ])('the page a lock of the lock button loaded shows its notice once, in %s', async (locale, text) => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
    const shell = allow({
      get_locale_pref: () => locale,
      resolve_route: () => ({ allowCurrent: true, targetPath: '/unlock', reason: 'pin_not_verified' }),
    });
    mount('/unlock');
    await flush();
    toast('left from before');
    shell.emit('vornakite://lock-notice', null);
    await flush();
    const shown = getToastState().toasts.filter((t) => t.open);
    expect(shown.map((t) => [t.variant, String(t.title)])).toEqual([['success', text]]);
  });

  it('handles only the first closing event of a page load', async () => {
    const shell = allow({ finish_close: () => null });
    mount('/dashboard');
    await flush();
    shell.emit('vornakite://closing', null);
    shell.emit('vornakite://closing', null);
    await flush();
    await flush();
    expect(shell.callsOf('finish_close')).toHaveLength(1);
  });

  it('stops listening when the frame goes away', async () => {
    const shell = allow({ finish_close: () => null });
    const view = mount('/dashboard');
    await flush();
    expect(shell.listening('vornakite://closing')).toBe(1);
    view.unmount();
    for (const event of ['app-locked', 'system-sleep', 'vornakite://closing']) expect(shell.listening(event)).toBe(0);
    shell.emit('vornakite://closing', null);
    await flush();
    expect(shell.callsOf('finish_close')).toHaveLength(0);
  });
});

describe('activity reporting', () => {
  it('reports at most once per 5 s however much the mouse moves', async () => {
    const shell = allow();
    mount('/dashboard');
    await flush();
    expect(shell.callsOf('report_user_activity')).toHaveLength(1);
    for (let ms = 0; ms < 12_000; ms += 100) {
      fireEvent.mouseMove(document);
      vi.advanceTimersByTime(100);
    }
    expect(shell.callsOf('report_user_activity').length).toBeLessThanOrEqual(4);
    expect(shell.callsOf('report_user_activity').length).toBeGreaterThanOrEqual(3);
  });

  it('reports media playback without input at least every 30 s', async () => {
    const shell = allow();
    mount('/dashboard');
    await flush();
    const before = shell.callsOf('report_user_activity').length;
    for (let s = 1; s <= 180; s++) {
      vi.setSystemTime(1_000_000 + s * 1000);
      markMediaActivity();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
    }
    expect(shell.callsOf('report_user_activity').length - before).toBeGreaterThanOrEqual(6);
  });
});

describe('file backup refresh', () => {
  it('refreshes once 3 s after load', async () => {
    const shell = allow();
    mount('/dashboard');
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2999);
    });
    expect(shell.callsOf('refresh_file_backup')).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(shell.callsOf('refresh_file_backup')).toHaveLength(1);
  });

  it.each([
    ['a count that stays at 3', [3, 3], 1],
    ['a count that grows from 3 to 4', [3, 4], 0],
    ['no changes', [0, 0], 0],
  ])('after %s refreshes %i times', async (_label, counts, expected) => {
    const queue = [...counts];
    const shell = allow({ backup_status: () => ({ changesSinceBackup: queue.shift() ?? 99 }) });
    mount('/dashboard');
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    const initial = shell.callsOf('refresh_file_backup').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(40_000);
    });
    expect(shell.callsOf('refresh_file_backup').length - initial).toBe(expected);
  });
});

describe('first run and privacy cover', () => {
  it('asks for the language on a first run and stores the choice', async () => {
    window.localStorage.clear();
    const shell = allow({ get_locale_pref: () => null, set_locale_pref: () => null });
    mount('/');
    await flush();
    expect(screen.getByText('Choose your language')).toBeTruthy();
    fireEvent.click(screen.getByText('Deutsch'));
    await flush();
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('de');
    expect(shell.callsOf('set_locale_pref')).toContainEqual({ locale: 'de' });
    expect(pageShown()).toBe(true);
  });

  it('covers the window on blur and uncovers it on focus without asking anything', async () => {
    const shell = allow();
    mount('/dashboard');
    await flush();
    const calls = shell.calls.length;
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    expect(screen.getByText('Screen protected')).toBeTruthy();
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(screen.queryByText('Screen protected')).toBeNull();
    expect(shell.calls.slice(calls).map((c) => c.command)).not.toContain('lock_app');
  });

  // The dashboard with a two-option list of the page's own that holds the focus.
  let listShell: ReturnType<typeof allow>;
  const dashboardWithFocusedList = async () => {
    listShell = allow();
    mount('/dashboard');
    await flush();
    const list = document.createElement('select');
    list.innerHTML = '<option value="a">A</option><option value="b">B</option>';
    document.body.appendChild(list);
    list.focus();
    return list;
  };

  // A drop-down list's menu is a window of the program's own: opening it takes the focus from the
  // page, and that alone must not cover the page. Every other blur still does.
  it.each([
    ['a list opened by a press', false, (list: HTMLSelectElement) => fireEvent.pointerDown(list)],
    ['a list opened by the keyboard', false, (list: HTMLSelectElement) => fireEvent.keyDown(list, { key: 'ArrowDown', altKey: true })],
    ['a press elsewhere after the list', true, (list: HTMLSelectElement) => { fireEvent.pointerDown(list); fireEvent.pointerDown(document.body); }],
    ['a list whose choice was made', true, (list: HTMLSelectElement) => { fireEvent.pointerDown(list); fireEvent.change(list, { target: { value: 'b' } }); }],
    ['a list left with Escape', true, (list: HTMLSelectElement) => { fireEvent.pointerDown(list); fireEvent.keyDown(list, { key: 'Escape' }); }],
    ['a disabled list', true, (list: HTMLSelectElement) => { list.disabled = true; fireEvent.pointerDown(list); }],
  ])('after %s a blur covers the window: %s', async (_what, covers, before) => {
    const list = await dashboardWithFocusedList();
    act(() => {
      before(list);
      window.dispatchEvent(new Event('blur'));
    });
    expect(screen.queryByText('Screen protected') !== null).toBe(covers);
    // Once back, a blur with the list still focused is a real focus loss.
    act(() => {
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('blur'));
    });
    expect(screen.getByText('Screen protected')).toBeTruthy();
    list.remove();
  });

  // The exemption belongs to the opening itself: a press on a list whose menu then closed without a
  // new choice (the same option picked again, say) must not spare a later real focus loss while
  // the list still holds the focus.
  it.each([
    ['a press', (list: HTMLSelectElement) => fireEvent.pointerDown(list)],
    ['a key', (list: HTMLSelectElement) => fireEvent.keyDown(list, { key: ' ' })],
  ])('a blur long after %s on a list still covers the window', async (_what, open) => {
    const list = await dashboardWithFocusedList();
    let now = 1_000;
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => now);
    try {
      act(() => {
        open(list);
      });
      now += 60_000;
      act(() => {
        window.dispatchEvent(new Event('blur'));
      });
      expect(screen.getByText('Screen protected')).toBeTruthy();
    } finally {
      clock.mockRestore();
      list.remove();
    }
  });

  // Leaving for another window while a list's menu is open brings the page no second blur: the
  // shell's word that the window lost the keyboard covers it, and its word that the window has it
  // back uncovers it, whatever a menu did.
  it.each([
    ['a press', (list: HTMLSelectElement) => fireEvent.pointerDown(list)],
    ['a key', (list: HTMLSelectElement) => fireEvent.keyDown(list, { key: ' ' })],
  ])('covers when the window goes inactive while a menu opened by %s is open', async (_what, open) => {
    const list = await dashboardWithFocusedList();
    act(() => {
      open(list);
      window.dispatchEvent(new Event('blur'));
    });
    expect(screen.queryByText('Screen protected')).toBeNull();
    act(() => listShell.emit('window-active', false));
    expect(screen.getByText('Screen protected')).toBeTruthy();
    act(() => listShell.emit('window-active', true));
    expect(screen.queryByText('Screen protected')).toBeNull();
    // Back in the window, a blur with the list still focused is a real focus loss again.
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    expect(screen.getByText('Screen protected')).toBeTruthy();
    list.remove();
  });

  // Files dragged from the desktop come while another program holds the focus: the cover stays
  // drawn but lets the drag through to the page, until the drag is over.
  it.each([
    ['the drop', 'drop'],
    ['the end of the drag', 'dragend'],
    ['the next pointer movement after a drag that left the window', 'pointermove'],
  ])('lets a drag through the drawn cover until %s', async (_what, ending) => {
    allow();
    mount('/dashboard');
    await flush();
    const cover = screen.getByTestId('vk-privacy');
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    expect(cover.className).toBe('vk-privacy vk-privacy--shown');
    act(() => {
      fireEvent.dragEnter(cover);
    });
    expect(cover.className).toBe('vk-privacy vk-privacy--shown vk-privacy--passing');
    expect(screen.getByText('Screen protected')).toBeTruthy();
    act(() => {
      fireEvent(document.body, new Event(ending, { bubbles: true }));
    });
    expect(cover.className).toBe('vk-privacy vk-privacy--shown');
    // A drag while the window has the focus changes nothing.
    act(() => {
      window.dispatchEvent(new Event('focus'));
      fireEvent.dragEnter(document.body);
    });
    expect(cover.className).toBe('vk-privacy');
  });
});
