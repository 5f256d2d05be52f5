// Names and usernames pasted as one long word: the rows that list them cut them to one line and
// show the whole text in a tooltip of the interface's own that wraps, the opened row and the
// messages that name them wrap. The web engine's layout is checked in the real program; here, that
// each such text sits in an element the style sheets cut or wrap, and that resting the pointer on
// it shows its whole text in a tooltip that wraps (no title, which the engine shows on one line).
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOOLTIP_DELAY_MS, tooltipPlace } from '../src/components/TooltipText';
import { OverviewPage } from '../src/pages/overview/OverviewPage';
import { PasswordsPage } from '../src/pages/passwords/PasswordsPage';
import { Failure, installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

const NAME = `Sparkasse-Online-${'x9'.repeat(100)}`;
const USER = `${'someone.with.a.long.address.'.repeat(7)}@example.org`;

const styles = ['app.css', 'entry.css', 'pages.css']
  .map((sheet) => readFileSync(join(resolve(__dirname, '..', 'src', 'styles'), sheet), 'utf8'))
  .join('\n')
  .replace(/\/\*[\s\S]*?\*\//g, '');

// The declarations of every rule whose selector list holds `selector` exactly.
function declarations(selector: string): string {
  const bodies: string[] = [];
  for (const m of styles.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (m[1].split(',').some((s) => s.trim() === selector)) bodies.push(m[2]);
  }
  return bodies.join(';');
}
const has = (body: string, property: string, value: string) =>
  new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*${value}\\s*(?:;|$)`).test(body);

// The classes of `el` that the sheets cut to one line with an ellipsis.
const cutClasses = (el: Element) =>
  [...el.classList].filter((c) => {
    const body = declarations(`.${c}`);
    return has(body, 'overflow', 'hidden') && has(body, 'text-overflow', 'ellipsis') && has(body, 'white-space', 'nowrap') && has(body, 'min-width', '0');
  });

// The innermost element whose whole text is `text`.
function holding(root: HTMLElement, text: string): HTMLElement {
  const found = [root, ...root.querySelectorAll<HTMLElement>('*')].filter((el) => el.textContent === text).pop();
  if (!found) throw new Error(`no element holds ${text.slice(0, 20)}…`);
  return found;
}

const login = (id: string, name: string, username: string) => ({
  id, name, username, url: 'https://example.org', entryType: 'login', category: 'General', tags: [], folder: '',
  favorite: false, strength: 'strong', lastUsed: '', createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z',
});

function shell(extra: Record<string, () => unknown> = {}) {
  return installFakeShell({
    get_locale_pref: () => 'en',
    get_entries: () => [login('n', NAME, 'me'), login('u', 'Forum', USER)],
    list_totp_entries: () => [],
    get_entry_custom_fields: () => [],
    get_entry_password_history: () => [],
    get_lockout_status: () => ({ isLocked: false, remainingSeconds: 0, failedAttempts: 0 }),
    get_settings: () => ({}),
    get_session_info: () => null,
    get_security_audit: () => ({ failedAttemptsSinceLastLogin: 0 }),
    clear_security_audit: () => null,
    ...extra,
  });
}

beforeEach(() => freshPageState());
afterEach(() => vi.useRealTimers());

describe('long names in lists', () => {
  // Each case: the page, where it lists the rows, and the row of an entry by its id.
  const pages = [
    { where: 'the passwords list', path: '/dashboard/passwoerter', page: <PasswordsPage />, row: (id: string) => `entry-${id}` },
    { where: 'the recent credentials', path: '/dashboard', page: <OverviewPage />, row: (id: string) => `credential-${id}` },
  ];
  const texts = [
    { what: 'name', id: 'n', text: NAME },
    { what: 'username', id: 'u', text: USER },
  ];
  for (const { where, path, page, row } of pages) {
    for (const { what, id, text } of texts) {
      it(`cuts a long ${what} in ${where} and shows it whole in its tooltip`, async () => {
        shell();
        mountPage(path, page);
        await advance();
        const el = holding(screen.getByTestId(row(id)), text);
        expect(el.getAttribute('title')).toBeNull();
        expect(cutClasses(el)).not.toEqual([]);
        fireEvent.pointerEnter(el);
        await advance(TOOLTIP_DELAY_MS - 1);
        expect(screen.queryByRole('tooltip')).toBeNull();
        await advance(1);
        const tip = screen.getByRole('tooltip');
        expect(tip.textContent).toBe(text);
        expect([...tip.classList].some((c) => has(declarations(`.${c}`), 'overflow-wrap', 'anywhere'))).toBe(true);
        fireEvent.pointerLeave(el);
        expect(screen.queryByRole('tooltip')).toBeNull();
      });
    }
  }

  it('shows the whole name in the opened row of the passwords list', async () => {
    shell();
    mountPage('/dashboard/passwoerter', <PasswordsPage />);
    await advance();
    const row = screen.getByTestId('entry-n');
    fireEvent.click(row);
    await advance();
    expect(row.getAttribute('aria-expanded')).toBe('true');
    const open = [...row.classList].filter((c) => c.startsWith('vk-entry-row--'));
    const el = holding(row, NAME);
    const whole = cutClasses(el).flatMap((c) => open.map((o) => declarations(`.${o} .${c}`)));
    expect(whole.some((body) => has(body, 'white-space', 'normal') && has(body, 'overflow-wrap', 'anywhere'))).toBe(true);
  });
});

describe('long names in messages', () => {
  const wraps = (el: Element) => [...el.classList].some((c) => has(declarations(`.${c}`), 'overflow-wrap', 'anywhere'));
  const messages: { what: string; command: Record<string, () => unknown>; open: () => Promise<unknown>; text: string }[] = [
    {
      what: 'the duplicate-name message of the entry dialog',
      command: { create_entry: () => { throw new Failure('VALIDATION_ERROR', 'Validation error: DUPLICATE_NAME'); } },
      open: async () => {
        fireEvent.click(screen.getByText('New Password', { selector: 'button' }));
        fireEvent.change(screen.getByPlaceholderText('e.g. Google Account'), { target: { value: NAME } });
        fireEvent.click(screen.getByText('Save'));
      },
      text: `An entry named “${NAME}” already exists. Please choose a different name.`,
    },
    {
      what: 'the question before deleting',
      command: {},
      open: async () => fireEvent.click(within(screen.getByTestId('entry-n')).getByLabelText('Delete')),
      text: `The entry ${NAME} will be permanently removed.`,
    },
    {
      what: 'the subtitle of the large view',
      command: { get_entry_password: () => 'pw' },
      open: async () => fireEvent.click(within(screen.getByTestId('entry-n')).getByLabelText('Large view')),
      text: NAME,
    },
  ];
  for (const { what, command, open, text } of messages) {
    it(`wraps ${what} anywhere`, async () => {
      shell(command);
      mountPage('/dashboard/passwoerter', <PasswordsPage />);
      await advance();
      await open();
      await advance();
      const dialog = screen.getByRole('dialog');
      const el = holding(dialog, text);
      // The element itself or one around it inside the dialog lets the text break anywhere.
      const chain: Element[] = [];
      for (let up: Element | null = el; up && up !== dialog.parentElement; up = up.parentElement) chain.push(up);
      expect(chain.some(wraps)).toBe(true);
    });
  }
});

describe("a tooltip's place in the window", () => {
  // A window of the program's smallest size; each case a line and its tooltip's size.
  const view = { width: 1024, height: 700 };
  const line = (left: number, top: number) => ({ left, top, right: left + 200, bottom: top + 18 });
  const cases = [
    { what: 'below the line, at its start', anchor: line(300, 100), size: { width: 448, height: 40 }, place: { left: 300, top: 124 } },
    { what: 'moved left to end inside the window', anchor: line(900, 100), size: { width: 448, height: 40 }, place: { left: 568, top: 124 } },
    { what: 'above the line at the bottom of the window', anchor: line(300, 660), size: { width: 448, height: 40 }, place: { left: 300, top: 614 } },
    { what: 'at the left edge for a line that starts left of it', anchor: line(-20, 100), size: { width: 448, height: 40 }, place: { left: 8, top: 124 } },
    { what: 'at the left edge when wider than the window', anchor: line(300, 100), size: { width: 1100, height: 40 }, place: { left: 8, top: 124 } },
    { what: 'at the top edge when taller than the room on either side', anchor: line(300, 30), size: { width: 448, height: 680 }, place: { left: 300, top: 8 } },
  ];
  for (const { what, anchor, size, place } of cases) {
    it(what, () => expect(tooltipPlace(anchor, size, view)).toEqual(place));
  }
});
