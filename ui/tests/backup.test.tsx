import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { TranslationProvider } from '../src/i18n';
import { BackupPage } from '../src/pages/backup/BackupPage';
import { countWords, destinationStatusKey, fileNameOf, restoreErrorIsTargetNotEmpty, windowCanVerify } from '../src/pages/backup/logic';
import { type CommandHandler, Failure, installFakeShell } from './fakeShell';
import { freshPageState } from './pageRig';

const settle = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

function mount() {
  return render(
    <MemoryRouter>
      <TranslationProvider>
        <BackupPage />
      </TranslationProvider>
    </MemoryRouter>,
  );
}

const WORDS = 'one two three four five six seven eight nine ten eleven twelve';
const PHRASE = 'w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12';

/** The twelve-word grid in scope: pasting fills the slots from slot 1, Enter goes to any slot. */
function grid(scope: { getByLabelText: typeof screen.getByLabelText } = screen) {
  const slot = (n: number) => scope.getByLabelText<HTMLInputElement>(`Word ${n}`);
  return {
    paste: (words: string) => fireEvent.paste(slot(1), { clipboardData: { getData: () => words } }),
    enter: () => fireEvent.keyDown(slot(12), { key: 'Enter' }),
    words: () => Array.from({ length: 12 }, (_, i) => slot(i + 1).value),
  };
}

/** Answers the panel's check of four positions from words named w1 … w12. */
function answerCheck(dialog: HTMLElement) {
  fireEvent.click(within(dialog).getByRole('checkbox'));
  fireEvent.click(within(dialog).getByRole('button', { name: 'Continue' }));
  const asked = within(dialog).getAllByLabelText(/^Word \d+$/);
  expect(asked).toHaveLength(4);
  for (const input of asked) fireEvent.change(input, { target: { value: `w${input.getAttribute('aria-label')!.slice(5)}` } });
  fireEvent.click(within(dialog).getByRole('button', { name: 'Confirm' }));
}
const toasts = () => getToastState().toasts.map((t) => [t.variant, t.title]);

function shell(status: object, extra: Record<string, CommandHandler> = {}) {
  return installFakeShell({
    backup_status: () => status,
    list_backup_locations: () => [
      { directory: '/home/u/Sync', syncKind: 'cloudSynced' },
      { directory: '/media/usb', syncKind: 'local' },
    ],
    automatic_backup_health: () => ({ targets: [{ directory: '/home/u/Sync', error: null, proven: true, written: true }] }),
    create_login_backup: () => ({ bundleBase64: 'QUJD', entryCount: 4 }),
    save_login_backup_file: () => null,
    verify_login_backup_file: () => ({ status: 'factor_missing', entryCount: null }),
    restore_login_backup_from_file: () => ({ restoredEntryCount: 7 }),
    ...extra,
  });
}

describe('backup rules', () => {
  const targets = [
    { directory: '/a', error: 'unreachable', proven: false, written: true },
    { directory: '/b', error: 'proof_failed', proven: false, written: true },
    { directory: '/c', error: null, proven: true, written: true },
    { directory: '/d', error: null, proven: false, written: true },
    { directory: '/e', error: null, proven: false, written: false },
  ];
  it.each([
    ['/a', 'backup_page.destinations_status_unreachable'],
    ['/b', 'backup_page.destinations_status_proof_failed'],
    ['/c', 'backup_page.destinations_status_proven'],
    ['/d', 'backup_page.destinations_status_written'],
    ['/e', 'backup_page.destinations_status_pending'],
    ['/a/', 'backup_page.destinations_status_pending'],
  ])('matches the state of %s by its directory', (dir, key) => {
    expect(destinationStatusKey(dir, targets)).toBe(key);
  });

  it('verifies in the window only with exactly twelve words', () => {
    const eleven = WORDS.split(' ').slice(0, 11).join(' ');
    expect(countWords(`  ${WORDS.replace(/ /g, '\n ')}  `)).toBe(12);
    expect(windowCanVerify(eleven, false)).toBe(false);
    expect(windowCanVerify(`${WORDS} thirteen`, false)).toBe(false);
    expect(windowCanVerify(WORDS, false)).toBe(true);
    expect(windowCanVerify(WORDS, true)).toBe(false);
  });

  it('finds the refusal of a vault with entries in the raw message', () => {
    expect(restoreErrorIsTargetNotEmpty({ code: 'VALIDATION', message: 'BACKUP_RESTORE_TARGET_NOT_EMPTY' })).toBe(true);
    expect(restoreErrorIsTargetNotEmpty('Validation: BACKUP_RESTORE_TARGET_NOT_EMPTY')).toBe(true);
    expect(restoreErrorIsTargetNotEmpty({ code: 'X', message: 'wrong phrase' })).toBe(false);
    expect(fileNameOf('/home/u/backups/mine.vornakite-backup')).toBe('mine.vornakite-backup');
    expect(fileNameOf('C:\\x\\y.vornakite-backup')).toBe('y.vornakite-backup');
  });
});

describe('backup page', () => {
  it('without words enrolled disables adding and removing and shows only the set-up box', async () => {
    shell({ recoveryPhraseEnrolled: false, entryCount: 0 });
    mount();
    await settle();
    const rows = screen.getAllByTestId('backup-destination');
    expect(rows[0].textContent).toContain('Cloud sync · verified');
    expect(rows[1].textContent).toContain('this device only · not written yet');
    expect(within(rows[0]).getByText<HTMLButtonElement>('Remove').disabled).toBe(true);
    expect((screen.getByText('Add destination').closest('button') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('need-phrase')).toBeTruthy();
    expect(screen.queryByText('Create backup', { selector: 'button' })).toBeNull();
    expect(screen.queryByText('Generate twelve new words')).toBeNull();
  });

  it('creates, saves and shows the saved heading with the file name and 09:05', async () => {
    vi.setSystemTime(new Date(2026, 4, 6, 9, 5));
    const fake = shell({ recoveryPhraseEnrolled: true, entryCount: 4 });
    mount();
    await settle();
    fireEvent.click(screen.getByText('Create backup', { selector: 'button' }));
    await settle();
    expect(toasts()).toContainEqual(['destructive', 'Please enter your 12 words.']);
    expect(fake.callsOf('create_login_backup')).toEqual([]);
    grid().paste(WORDS);
    grid().enter();
    await settle();
    expect(fake.callsOf('create_login_backup')).toEqual([{ phrase: WORDS }]);
    expect(screen.getByText('Backup prepared, not saved yet')).toBeTruthy();
    expect(screen.getByText('4 entries are encrypted in the backup. Save it as a file now.')).toBeTruthy();

    fake.shellAnswers.save_dialog = '/home/u/Backups/mine.vornakite-backup';
    fireEvent.click(screen.getByText('Save as file'));
    await settle();
    expect(fake.callsOf('save_login_backup_file')).toEqual([{ bundleBase64: 'QUJD', path: '/home/u/Backups/mine.vornakite-backup' }]);
    expect(screen.getByRole('heading', { name: /^Saved as mine\.vornakite-backup at 09:05/ })).toBeTruthy();
    // Once saved, the page no longer asks for the saving.
    expect(screen.queryByText(/Save it as a file now/)).toBeNull();
    expect(screen.getByText('4 entries are encrypted in the backup. The file is saved.')).toBeTruthy();
    const dialog = fake.shellOps.find((o) => o.op === 'save_dialog')!.args;
    expect(dialog).toEqual({
      title: 'Save backup',
      defaultPath: 'vornakite-backup.vornakite-backup',
      filters: [{ name: 'VornaKite Backup', extensions: ['vornakite-backup'] }],
    });
  });

  it('keeps the window Verify disabled with eleven words; the tab Verify sends no words', async () => {
    const shown: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      shown.push(this);
    };
    const fake = shell({ recoveryPhraseEnrolled: true, entryCount: 0 });
    fake.shellAnswers.open_dialog = '/home/u/b.vornakite-backup';
    mount();
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: /Verify/ }));
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    fireEvent.click(screen.getByText('Verify', { selector: '[data-testid="backup-verify"] > .vk-chips > button' }));
    await settle();
    expect(fake.callsOf('verify_login_backup_file')).toEqual([{ path: '/home/u/b.vornakite-backup', phrase: null }]);
    expect(screen.getByTestId('verify-result').textContent).toBe('File is valid. Enter the recovery phrase to confirm it opens.');
    // The result lies below the buttons and is brought into view.
    expect(shown).toEqual([screen.getByTestId('verify-result')]);

    fireEvent.click(screen.getByText('Check with your twelve words'));
    await settle();
    const dialog = screen.getByRole('dialog');
    const field = grid(within(dialog));
    field.paste(WORDS.split(' ').slice(0, 11).join(' '));
    const verifyButton = within(dialog).getByText('Verify').closest('button') as HTMLButtonElement;
    expect(verifyButton.disabled).toBe(true);
    field.enter();
    await settle();
    expect(fake.callsOf('verify_login_backup_file')).toHaveLength(1);

    fake.handlers.verify_login_backup_file = () => ({ status: 'ok', entryCount: 9 });
    field.paste(WORDS);
    field.enter();
    await settle();
    expect(fake.callsOf('verify_login_backup_file')[1]).toEqual({ path: '/home/u/b.vornakite-backup', phrase: WORDS });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('verify-result').textContent).toBe('All good — 9 entries, opens correctly.');
    expect(shown).toHaveLength(2);
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it('blocks restore on a vault with 3 entries', async () => {
    const fake = shell({ recoveryPhraseEnrolled: true, entryCount: 3 });
    fake.shellAnswers.open_dialog = '/home/u/b.vornakite-backup';
    mount();
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: /Restore/ }));
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    expect(screen.getByTestId('restore-blocked').textContent).toContain('already holds 3 entries');
    expect(screen.getByText<HTMLButtonElement>('Restore', { selector: '[data-testid="backup-restore"] > button' }).disabled).toBe(true);
    grid().paste(WORDS);
    grid().enter();
    await settle();
    expect(fake.callsOf('restore_login_backup_from_file')).toEqual([]);
  });

  it('warns that restore needs an empty device, restores, and names a refusal by the back end', async () => {
    const fake = shell({ recoveryPhraseEnrolled: true, entryCount: 0 });
    fake.shellAnswers.open_dialog = '/home/u/b.vornakite-backup';
    mount();
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: /Restore/ }));
    expect(screen.getByTestId('restore-warn').textContent).not.toMatch(/replaced/);
    expect(screen.getByTestId('restore-warn').textContent).toMatch(/only works when this device holds no entries/);
    fireEvent.click(screen.getByText('Choose file'));
    await settle();
    const field = grid();
    fake.handlers.restore_login_backup_from_file = () => Promise.reject(new Failure('VALIDATION', 'BACKUP_RESTORE_TARGET_NOT_EMPTY'));
    field.paste(WORDS);
    field.enter();
    await settle();
    expect(toasts()).toContainEqual(['destructive', 'This device already holds data. Restore is only possible on a new or empty device.']);
    expect(field.words()).toEqual(WORDS.split(' '));

    fake.handlers.restore_login_backup_from_file = () => {
      fake.handlers.backup_status = () => ({ recoveryPhraseEnrolled: true, entryCount: 7 });
      return { restoredEntryCount: 7 };
    };
    field.enter();
    await settle();
    // The device holds the restored entries now; that is the success, not a refusal.
    expect(screen.queryByTestId('restore-blocked')).toBeNull();
    expect(fake.callsOf('restore_login_backup_from_file')[1]).toEqual({ path: '/home/u/b.vornakite-backup', phrase: WORDS });
    expect(screen.getByText('7 entries restored.')).toBeTruthy();
    expect(field.words()).toEqual(Array(12).fill(''));
    expect(fake.callsOf('backup_status')).toHaveLength(2);
  });

  it('removes a destination and reloads the list', async () => {
    const fake = shell({ recoveryPhraseEnrolled: true, entryCount: 0 }, { remove_backup_location: () => null });
    mount();
    await settle();
    fireEvent.click(within(screen.getAllByTestId('backup-destination')[1]).getByText('Remove'));
    await settle();
    expect(fake.callsOf('remove_backup_location')).toEqual([{ directory: '/media/usb' }]);
    expect(fake.callsOf('list_backup_locations')).toHaveLength(2);
    expect(toasts()).toContainEqual(['success', 'Destination removed.']);
  });

  it('opens the recovery-phrase panel from the set-up box; a completed enrolment closes it and reloads the status', async () => {
    let enrolled = false;
    const fake = shell(
      { recoveryPhraseEnrolled: false, entryCount: 0 },
      {
        backup_status: () => ({ recoveryPhraseEnrolled: enrolled, entryCount: 0 }),
        enroll_login_recovery_phrase: () => {
          enrolled = true;
          return { phrase: PHRASE, qrFactor: 'q' };
        },
      },
    );
    mount();
    await settle();
    fireEvent.click(within(screen.getByTestId('need-phrase')).getByRole('button'));
    await settle();
    expect(fake.callsOf('enroll_login_recovery_phrase')).toEqual([{ locale: 'en' }]);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByTestId('phrase-cells').textContent).toContain('w12');
    answerCheck(dialog);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByTestId('need-phrase')).toBeNull();
    expect(screen.getByText('Create backup', { selector: 'button' })).toBeTruthy();
  });

  it('asks before new words are made, then rotates in the panel, confirms the set-up and reloads the status', async () => {
    const fake = shell(
      { recoveryPhraseEnrolled: true, entryCount: 0 },
      { rotate_login_recovery_phrase: () => ({ phrase: PHRASE, qrFactor: 'q' }), confirm_login_recovery_setup: () => null },
    );
    mount();
    await settle();
    const statusReads = fake.callsOf('backup_status').length;
    fireEvent.click(screen.getByRole('button', { name: /Generate twelve new words/ }));
    await settle();
    const ask = screen.getByRole('dialog');
    expect(ask.textContent).toContain('The previous twelve words lose all effect immediately.');
    expect(fake.callsOf('rotate_login_recovery_phrase')).toEqual([]);
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('rotate_login_recovery_phrase')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: /Generate twelve new words/ }));
    await settle();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Generate twelve new words' }));
    await settle();
    expect(fake.callsOf('rotate_login_recovery_phrase')).toEqual([{ locale: 'en' }]);
    answerCheck(screen.getByRole('dialog'));
    await settle();
    expect(fake.callsOf('confirm_login_recovery_setup')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('backup_status').length).toBe(statusReads + 1);
  });

  it('adds a suggested folder in the add-folder dialog and reloads the list', async () => {
    const fake = shell(
      { recoveryPhraseEnrolled: true, entryCount: 0 },
      {
        suggest_backup_folders: () => [{ path: '/home/u/Dropbox', provider: 'dropbox', writable: true }],
        add_backup_location: () => null,
        refresh_automatic_backup: () => null,
      },
    );
    mount();
    await settle();
    fireEvent.click(screen.getByText('Add destination').closest('button')!);
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Add a backup folder')).toBeTruthy();
    fireEvent.click(within(dialog).getByText('/home/u/Dropbox').closest('button')!);
    await settle();
    expect(fake.callsOf('add_backup_location')).toEqual([{ directory: '/home/u/Dropbox' }]);
    expect(fake.callsOf('list_backup_locations')).toHaveLength(2);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
