import { fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TranslationProvider } from '../src/i18n';
import { FullscreenStage } from '../src/pages/tresore/FullscreenStage';
import { HiddenVaultsPage } from '../src/pages/tresore/HiddenVaultsPage';
import { getToastState } from '../src/components/notices';
import { type CommandHandler, deferred, Failure, installFakeShell } from './fakeShell';
import { advance, freshPageState, toastTitles } from './pageRig';

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

function shell(handlers: Record<string, CommandHandler>, dialogAnswer: unknown = '/home/me/v.zip') {
  const fake = installFakeShell({
    get_locale_pref: () => 'en',
    default_camouflage_extension: () => '.iso',
    get_hidden_vault_session_state: () => {
      throw new Failure('VALIDATION_ERROR', 'no session');
    },
    get_container_upgrade_status: () => ({}),
    ...handlers,
  });
  const bridge = window.__VORNAKITE__!;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (command: string, args?: unknown) => (command === 'shell:open_dialog' ? dialogAnswer : invoke(command, args));
  return fake;
}

function mount(path = '/dashboard/tresore') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TranslationProvider>
        <Routes>
          <Route path="/dashboard/tresore" element={<HiddenVaultsPage />} />
        </Routes>
      </TranslationProvider>
    </MemoryRouter>,
  );
}

/** Opens the file the open dialog answers with, by password. */
async function openWithPassword() {
  fireEvent.click(screen.getByText('Open Vault'));
  fireEvent.click(screen.getByText('Choose file'));
  await advance(0);
  fireEvent.change(screen.getByLabelText('Enter password'), { target: { value: 'pw' } });
  fireEvent.click(screen.getByText('Open vault'));
  await advance(0);
}

const file = (path: string, isDirectory = false) => ({ path, isDirectory, sizeBytes: 10, createdAt: null, modifiedAt: null, isFavorite: false });

describe('hidden vaults page', () => {
  it('finds the open session again in the folder named by the address, without listing it twice', async () => {
    const fake = shell({
      get_hidden_vault_session_state: (args) => ({
        containerPath: '/home/me/v.zip',
        entryCount: 2,
        usedBytes: 0,
        capacityBytes: 0,
        recoveryProven: true,
        currentDir: (args as { currentDir: string }).currentDir,
        currentFiles: [file('/docs/a.txt'), file('/docs/sub', true)],
      }),
      list_hidden_vault_files: () => [],
    });
    mount('/dashboard/tresore?resume=1&dir=%2Fdocs');
    await advance(10);
    expect(screen.getByTestId('vault-browser')).toBeTruthy();
    expect(screen.getByText('a.txt')).toBeTruthy();
    expect(fake.callsOf('get_hidden_vault_session_state')[0]).toEqual({ currentDir: '/docs' });
    // Only the folder tree asks, for the root's subfolders; the listing of /docs came with the session.
    expect(fake.callsOf('list_hidden_vault_files')).toEqual([{}]);
    expect(screen.getByText('Rescue lives in your backup')).toBeTruthy();
  });

  it('reveals the backup-file section after a wrong password and keeps it after a second one', async () => {
    const fake = shell({
      open_hidden_vault: () => {
        throw new Failure('INVALID_PASSWORD', 'Invalid password');
      },
    });
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Open Vault'));
    fireEvent.click(screen.getByText('Choose file'));
    await advance(0);
    expect(screen.getByTestId('open-path').textContent).toBe('/home/me/v.zip');
    fireEvent.change(screen.getByLabelText('Enter password'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByText('Open vault'));
    await advance(0);
    expect(toastTitles()).toContain("Couldn't open the vault");
    expect(screen.getByTestId('backup-section')).toBeTruthy();
    fireEvent.click(screen.getByText('Open vault'));
    await advance(0);
    expect(screen.getByTestId('backup-section')).toBeTruthy();
    expect(fake.callsOf('open_hidden_vault')[0]).toEqual({ request: { path: '/home/me/v.zip', password: 'wrong' } });
  });

  it('keeps the backup section hidden for a busy container', async () => {
    shell({
      open_hidden_vault: () => {
        throw new Failure('VALIDATION_ERROR', 'Validation error: CONTAINER_BUSY');
      },
    });
    mount();
    await advance(10);
    await openWithPassword();
    expect(toastTitles()).toContain('This vault is in use right now');
    expect(screen.queryByTestId('backup-section')).toBeNull();
  });

  it('shows both notices after an open that rebound and migrated, and returns to the choice when closing fails', async () => {
    shell({
      open_hidden_vault: () => ({ entryCount: 0, usedBytes: 0, capacityBytes: 0, rootFiles: [], rebound: true, migratedFromPassword: true }),
      list_hidden_vault_files: () => [],
      close_hidden_vault: () => {
        throw new Failure('IO_ERROR', 'x');
      },
    });
    mount();
    await advance(10);
    await openWithPassword();
    expect(toastTitles()).toEqual(expect.arrayContaining(['Vault opened', 'This vault is now bound to this device. It will not open on the old device.']));
    expect(screen.getByTestId('vault-browser')).toBeTruthy();
    fireEvent.click(screen.getAllByText('Close vault')[0]);
    await advance(0);
    const buttons = screen.getAllByText('Close vault');
    fireEvent.click(buttons[buttons.length - 1]);
    await advance(10);
    expect(screen.getByText('Create new vault')).toBeTruthy();
  });

  it('walks the wizard: backend camouflage, custom size checks, armed create, and the size failure text', async () => {
    const fake = shell(
      {
        create_container: () => {
          throw new Failure('VALIDATION_ERROR', 'Validation error: CONTAINER_TOO_SMALL');
        },
      },
      '/home/me',
    );
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Container Vault'));
    fireEvent.click(screen.getByText('Choose folder'));
    await advance(0);
    expect(screen.getByText('→ /home/me/tresor.iso')).toBeTruthy();
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Custom'));
    const field = screen.getByRole('spinbutton');
    for (const bad of ['0', '-5', '']) {
      fireEvent.change(field, { target: { value: bad } });
      fireEvent.click(screen.getByText('Next'));
      expect(screen.getByText('Choose size')).toBeTruthy();
    }
    expect(toastTitles()).toContain('Please enter a valid size in MiB');
    fireEvent.change(field, { target: { value: '12.7' } });
    fireEvent.click(screen.getByText('Next'));
    fireEvent.change(screen.getByLabelText('Enter password'), { target: { value: 'secret-pw' } });
    fireEvent.change(screen.getByLabelText('Confirm password'), { target: { value: 'secret-pw' } });
    const create = screen.getByText('Create vault').closest('button')!;
    expect(create.disabled).toBe(true);
    await advance(349);
    expect(create.disabled).toBe(true);
    await advance(1);
    expect(create.disabled).toBe(false);
    fireEvent.click(create);
    await advance(0);
    expect(fake.callsOf('create_container')[0]).toEqual({
      request: { location: '/home/me', filename: 'tresor', camouflage: '.iso', size: 'custom', password: 'secret-pw', enableDecoy: false, customSizeBytes: 12 * 1024 * 1024 },
    });
    expect(toastTitles()).toContain('The chosen size does not fit this camouflage profile. Pick a different size or profile.');
    expect(screen.getByText('Your password')).toBeTruthy();
  });

  it('shows a running bar while a vault is opened and while one is made', async () => {
    const opened = deferred();
    const made = deferred();
    shell({ open_hidden_vault: () => opened.promise, create_container: () => made.promise }, '/home/me');
    const bar = () => Number(screen.getByTestId('paced-progress').getAttribute('aria-valuenow'));
    const view = mount();
    await advance(10);
    await openWithPassword();
    expect(screen.getByText('Opening vault...')).toBeTruthy();
    const early = bar();
    await advance(5000);
    expect(bar()).toBeGreaterThan(early);
    expect(bar()).toBeLessThan(100);
    opened.reject(new Failure('INVALID_PASSWORD', 'Invalid password'));
    await advance(0);
    expect(screen.queryByTestId('paced-progress')).toBeNull();
    view.unmount();

    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Container Vault'));
    fireEvent.click(screen.getByText('Choose folder'));
    await advance(0);
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Next'));
    fireEvent.change(screen.getByLabelText('Enter password'), { target: { value: 'secret-pw' } });
    fireEvent.change(screen.getByLabelText('Confirm password'), { target: { value: 'secret-pw' } });
    await advance(350);
    fireEvent.click(screen.getByText('Create vault').closest('button')!);
    await advance(0);
    expect(screen.getByTestId('creating-view')).toBeTruthy();
    await advance(3000);
    expect(bar()).toBeGreaterThan(0);
    expect(bar()).toBeLessThan(100);
  });

  it('keeps neither the twelve words after an open with the backup file nor the password after a creation', async () => {
    const words = 'one two three four five six seven eight nine ten eleven twelve';
    const fake = shell({
      open_hidden_vault: () => {
        throw new Failure('INVALID_PASSWORD', 'Invalid password');
      },
      read_backup_file_base64: () => 'QUJD',
      open_hidden_vault_with_backup_file: () => ({ entryCount: 0, usedBytes: 0, capacityBytes: 0, rootFiles: [] }),
      create_container: () => ({ path: '/home/me/v.zip', rescueProven: true }),
      list_hidden_vault_files: () => [],
      close_hidden_vault: () => null,
    });
    const closeVault = async () => {
      fireEvent.click(screen.getAllByText('Close vault')[0]);
      await advance(0);
      const buttons = screen.getAllByText('Close vault');
      fireEvent.click(buttons[buttons.length - 1]);
      await advance(10);
    };
    mount();
    await advance(10);
    await openWithPassword();
    const section = screen.getByTestId('backup-section');
    fireEvent.click(within(section).getByText('Choose file'));
    await advance(0);
    fireEvent.paste(screen.getByLabelText('Word 1'), { clipboardData: { getData: () => words } });
    fireEvent.click(within(section).getByRole('button', { name: 'Open with backup file' }));
    await advance(0);
    expect(fake.callsOf('open_hidden_vault_with_backup_file')[0]).toMatchObject({ phrase: words, password: 'pw', backupBytesBase64: 'QUJD' });
    expect(screen.getByTestId('vault-browser')).toBeTruthy();
    await closeVault();
    await openWithPassword();
    expect(screen.getByLabelText<HTMLInputElement>('Word 1').value).toBe('');

    fireEvent.click(screen.getByText('Back'));
    fireEvent.click(screen.getByText('Container Vault'));
    fireEvent.click(screen.getByText('Choose folder'));
    await advance(0);
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Next'));
    fireEvent.change(screen.getByLabelText('Enter password'), { target: { value: 'secret-pw' } });
    fireEvent.change(screen.getByLabelText('Confirm password'), { target: { value: 'secret-pw' } });
    await advance(350);
    fireEvent.click(screen.getByText('Create vault').closest('button')!);
    await advance(2200);
    expect(screen.getByTestId('vault-browser')).toBeTruthy();
    await closeVault();
    fireEvent.click(screen.getByText('Container Vault'));
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Next'));
    expect(screen.getByLabelText<HTMLInputElement>('Enter password').value).toBe('');
    expect(screen.getByLabelText<HTMLInputElement>('Confirm password').value).toBe('');
  });

  it('keeps a camouflage picked before the default arrives', async () => {
    let answer!: (v: string) => void;
    shell({ default_camouflage_extension: () => new Promise<string>((r) => (answer = r)) }, '/home/me');
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Container Vault'));
    fireEvent.click(screen.getByText('.vhd'));
    answer('.iso');
    fireEvent.click(screen.getByText('Choose folder'));
    await advance(0);
    expect(screen.getByText('→ /home/me/tresor.vhd')).toBeTruthy();
  });
});

describe('vault file browser', () => {
  function restored(extra: Record<string, CommandHandler> = {}) {
    return shell({
      get_hidden_vault_session_state: () => ({
        containerPath: '/home/me/v.zip',
        entryCount: 2,
        currentDir: '/',
        currentFiles: [file('/x.txt'), file('/docs', true)],
      }),
      list_hidden_vault_files: () => [file('/x.txt'), file('/docs', true)],
      set_creation_in_progress: () => null,
      get_media_intro_ack: () => '1',
      ...extra,
    });
  }

  it('puts back only the favourite mark that could not be saved', async () => {
    let refuse!: (e: unknown) => void;
    restored({
      list_hidden_vault_files: () => [file('/x.txt'), file('/y.txt')],
      get_hidden_vault_session_state: () => ({ containerPath: '/home/me/v.zip', currentDir: '/', currentFiles: [file('/x.txt'), file('/y.txt')] }),
      set_hidden_vault_favorite: (args) =>
        (args as { vaultPath: string }).vaultPath === '/x.txt' ? new Promise((_, reject) => (refuse = reject)) : null,
    });
    mount();
    await advance(10);
    const star = (path: string) => within(screen.getByTestId(`vault-entry-${path}`)).getByRole('button', { name: /favorite/i });
    fireEvent.click(star('/x.txt'));
    await advance(0);
    fireEvent.click(star('/y.txt'));
    await advance(0);
    refuse(new Failure('IO_ERROR', 'x'));
    await advance(0);
    expect(star('/x.txt').getAttribute('aria-label')).toBe('Mark as favorite');
    expect(star('/y.txt').getAttribute('aria-label')).toBe('Remove favorite');
  });

  it('offers the operations on a right click, and the gallery shows the same entries', async () => {
    restored();
    mount();
    await advance(10);
    fireEvent.contextMenu(screen.getByTestId('vault-entry-/x.txt'), { clientX: 10, clientY: 20 });
    const menu = screen.getByTestId('context-menu');
    expect([...menu.querySelectorAll('button')].map((b) => b.textContent)).toEqual([
      'Preview',
      'Export',
      'Mark as favorite',
      'Details',
      'Move',
      'Copy',
      'Rename',
      'Delete',
    ]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Details' }));
    expect(screen.getByTestId('details').textContent).toContain('TXT');
    fireEvent.click(screen.getByLabelText('Gallery'));
    expect(screen.getByTestId('vault-gallery').textContent).toContain('x.txt');
  });

  it('moves onto the same place without a command, and copies there', async () => {
    const fake = restored({ copy_hidden_vault_path: () => null, rename_hidden_vault_path: () => null });
    mount();
    await advance(10);
    const row = screen.getByTestId('vault-entry-/x.txt');
    fireEvent.click(row.querySelector('[aria-label="Move"]')!);
    await advance(0);
    fireEvent.click(screen.getByText('Move here'));
    await advance(0);
    expect(fake.callsOf('rename_hidden_vault_path')).toEqual([]);
    expect(screen.queryByTestId('move-copy-dialog')).toBeNull();
    fireEvent.click(row.querySelector('[aria-label="Copy"]')!);
    await advance(0);
    fireEvent.click(screen.getByText('Copy here'));
    await advance(0);
    expect(fake.callsOf('copy_hidden_vault_path')).toEqual([{ sourcePath: '/x.txt', targetPath: '/x.txt' }]);
    expect(fake.callsOf('set_creation_in_progress')).toEqual([{ active: true }, { active: false }]);
  });

  it('imports dropped plain files and shows the folder the back end answers with', async () => {
    const fake = restored({
      plan_hidden_vault_folder_import: () => {
        throw new Failure('VALIDATION_ERROR', 'Validation error: Expected a regular folder');
      },
      add_to_hidden_vault: () => ({ directoryPath: '/', directoryEntries: [file('/x.txt'), file('/docs', true), file('/new.txt')] }),
    });
    mount();
    await advance(10);
    const listCalls = fake.callsOf('list_hidden_vault_files').length;
    fireEvent.drop(screen.getByTestId('vault-drop-area'), { dataTransfer: { getData: () => 'file:///home/me/new.txt' } });
    await advance(10);
    expect(fake.callsOf('add_to_hidden_vault')).toEqual([{ filePath: '/home/me/new.txt', vaultPath: 'new.txt' }]);
    expect(screen.getByText('new.txt')).toBeTruthy();
    expect(fake.callsOf('list_hidden_vault_files')).toHaveLength(listCalls);
    expect(toastTitles()).toContain('File added');
  });

  it('imports a dropped folder and file, warning about a skipped link', async () => {
    const fake = restored({
      plan_hidden_vault_folder_import: (args) => {
        const dir = (args as { sourceDir: string }).sourceDir;
        if (dir === '/home/me/a.txt') throw new Failure('VALIDATION_ERROR', 'Validation error: Expected a regular folder');
        return { rootName: 'P', directories: ['s'], files: [{ relativePath: 's/b.txt' }], skippedSymlinks: 1, skippedUnreadable: 0 };
      },
      create_hidden_vault_dir: () => null,
      add_to_hidden_vault: () => ({}),
    });
    mount();
    await advance(10);
    const area = screen.getByTestId('vault-drop-area');
    fireEvent.drop(area, { dataTransfer: { getData: (type: string) => (type === 'text/uri-list' ? 'file:///home/me/a.txt\r\nfile:///home/me/P\r\n' : '') } });
    await advance(10);
    expect(fake.callsOf('create_hidden_vault_dir')).toEqual([{ vaultPath: '/P' }, { vaultPath: '/P/s' }]);
    expect(fake.callsOf('add_to_hidden_vault')).toEqual([
      { filePath: '/home/me/a.txt', vaultPath: '/a.txt' },
      { filePath: '/home/me/P/s/b.txt', vaultPath: '/P/s/b.txt', sourceDir: '/home/me/P' },
    ]);
    expect(toastTitles()).toContain('Folder imported – 2 files added');
  });

  it('skips a planned file that a link replaced since the plan and counts it with the plan\'s skips', async () => {
    const fake = restored({
      plan_hidden_vault_folder_import: () => ({
        rootName: 'P',
        directories: [],
        files: [{ relativePath: 'a.txt' }, { relativePath: 'b.txt' }, { relativePath: 'c.txt' }],
        skippedSymlinks: 1,
        skippedUnreadable: 0,
      }),
      create_hidden_vault_dir: () => null,
      add_to_hidden_vault: (args) => {
        if ((args as { filePath: string }).filePath === '/home/me/P/b.txt') {
          throw new Failure('VALIDATION_ERROR', 'Validation error: IMPORT_ENTRY_SKIPPED');
        }
        return {};
      },
    });
    mount();
    await advance(10);
    fireEvent.drop(screen.getByTestId('vault-drop-area'), { dataTransfer: { getData: (type: string) => (type === 'text/uri-list' ? 'file:///home/me/P\r\n' : '') } });
    await advance(10);
    // The import goes on past the skipped file.
    expect(fake.callsOf('add_to_hidden_vault').map((a) => (a as { filePath: string }).filePath)).toEqual([
      '/home/me/P/a.txt',
      '/home/me/P/b.txt',
      '/home/me/P/c.txt',
    ]);
    expect(toastTitles()).toContain('Folder imported – 2 files added');
    const warning = getToastState().toasts.find((toast) => String(toast.title).startsWith('Folder imported'));
    expect(warning?.description).toBe('2 entries were skipped (symlinks or unreadable entries).');
  });

  it('ends a folder import at a failure that is no skip', async () => {
    const fake = restored({
      plan_hidden_vault_folder_import: () => ({ rootName: 'P', directories: [], files: [{ relativePath: 'a.txt' }, { relativePath: 'b.txt' }] }),
      create_hidden_vault_dir: () => null,
      add_to_hidden_vault: () => {
        throw new Failure('IO_ERROR', 'Filesystem error');
      },
    });
    mount();
    await advance(10);
    fireEvent.drop(screen.getByTestId('vault-drop-area'), { dataTransfer: { getData: (type: string) => (type === 'text/uri-list' ? 'file:///home/me/P\r\n' : '') } });
    await advance(10);
    expect(fake.callsOf('add_to_hidden_vault')).toHaveLength(1);
    expect(toastTitles().some((title) => title.startsWith('Folder imported'))).toBe(false);
  });

  it('takes the shell\'s paths for a drop whose own address list the web view kept back, once', async () => {
    const fake = restored({
      plan_hidden_vault_folder_import: () => {
        throw new Failure('VALIDATION_ERROR', 'Validation error: Expected a regular folder');
      },
      add_to_hidden_vault: () => ({}),
    });
    mount();
    await advance(10);
    expect(fake.listening('vornakite://file-drop')).toBe(1);
    const area = screen.getByTestId('vault-drop-area');
    const withheld = { dataTransfer: { getData: () => '' } };
    fake.emit('vornakite://file-drop', { paths: ['/home/me/dropped file.txt'] });
    fireEvent.drop(area, withheld);
    await advance(10);
    expect(fake.callsOf('add_to_hidden_vault')).toEqual([{ filePath: '/home/me/dropped file.txt', vaultPath: 'dropped file.txt' }]);
    // The next drop brings no local file: the earlier paths are not taken again.
    fake.emit('vornakite://file-drop', { paths: [] });
    fireEvent.drop(area, withheld);
    await advance(10);
    expect(fake.callsOf('add_to_hidden_vault')).toHaveLength(1);
    expect(toastTitles()).toContain('No supported files found');
  });
});

describe('vault search and media', () => {
  function restoredWith(files: unknown[], extra: Record<string, CommandHandler> = {}) {
    return shell({
      get_hidden_vault_session_state: () => ({ containerPath: '/v.zip', entryCount: files.length, currentDir: '/', currentFiles: files }),
      list_hidden_vault_files: () => files,
      get_media_intro_ack: () => '1',
      ...extra,
    });
  }

  it('searches the whole vault 300 ms after typing, trimmed, and shows the truncation banner', async () => {
    const hits = Array.from({ length: 500 }, (_, i) => file(`/d/${String(i).padStart(3, '0')}.txt`));
    const fake = restoredWith([], { search_hidden_vault: () => ({ results: hits, truncated: true }) });
    mount();
    await advance(10);
    fireEvent.click(screen.getByLabelText('Search entire vault'));
    fireEvent.change(screen.getByLabelText('Search...'), { target: { value: ' t' } });
    await advance(100);
    fireEvent.change(screen.getByLabelText('Search...'), { target: { value: ' tx ' } });
    await advance(299);
    expect(fake.callsOf('search_hidden_vault')).toEqual([]);
    await advance(1);
    expect(fake.callsOf('search_hidden_vault')).toEqual([{ query: 'tx' }]);
    expect(screen.getByTestId('search-truncated').textContent).toBe('Showing first 500 matches');
    expect(document.querySelectorAll('[data-testid^="vault-entry-"]')).toHaveLength(200);
    expect(screen.getByTestId('render-more')).toBeTruthy();
  });

  it('shows no playlists for a file whose playlists is an object, and reports a refused save keeping the copy', async () => {
    const imgs = ['/1.jpg', '/2.jpg'].map((p) => file(p));
    const fake = restoredWith(imgs, {
      load_vault_playlists: () => JSON.stringify({ version: 1, playlists: { a: { id: 'x' } } }),
      save_vault_playlists: () => {
        throw new Failure('IO_ERROR', 'x');
      },
    });
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Playlists'));
    await advance(0);
    expect(screen.getByText('No playlists yet.')).toBeTruthy();
    fireEvent.click(screen.getByText('Add playlist'));
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText('Playlist name'), { target: { value: ' Trip ' } });
    fireEvent.click(screen.getByText('Create'));
    await advance(0);
    const saved = JSON.parse((fake.callsOf('save_vault_playlists')[0] as { json: string }).json) as { version: number; playlists: unknown[] };
    expect(saved.version).toBe(1);
    expect(saved.playlists).toHaveLength(1);
    expect(saved.playlists[0]).toMatchObject({ name: 'Trip', items: ['/1.jpg', '/2.jpg'] });
    expect(toastTitles()).toContain('Error updating');
    expect(screen.getByTestId('playlists').textContent).toContain('Trip');
  });

  it('does not write over a playlists file it could not read, and reads it again at the next opening', async () => {
    const imgs = ['/1.jpg', '/2.jpg'].map((p) => file(p));
    let reads = 0;
    const fake = restoredWith(imgs, {
      load_vault_playlists: () => {
        reads += 1;
        if (reads <= 2) throw new Failure('IO_ERROR', 'Failed to read playlists: busy');
        return JSON.stringify({ version: 1, playlists: [{ id: 'k', name: 'Kept', items: ['/1.jpg'], createdAt: '' }] });
      },
      save_vault_playlists: () => null,
    });
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Playlists'));
    await advance(0);
    expect(screen.getByText('No playlists yet.')).toBeTruthy();
    fireEvent.click(screen.getByText('Add playlist'));
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText('Playlist name'), { target: { value: 'Trip' } });
    fireEvent.click(screen.getByText('Create'));
    await advance(0);
    expect(fake.callsOf('save_vault_playlists')).toEqual([]);
    expect(toastTitles()).toContain('Error updating');
    expect(reads).toBe(2);
    fireEvent.click(screen.getByText('Playlists'));
    fireEvent.click(screen.getByText('Playlists'));
    await advance(0);
    expect(reads).toBe(3);
    expect(screen.getByTestId('playlists').textContent).toContain('Kept');
  });

  it('creates a playlist only once the file is read, keeping the playlists already in it', async () => {
    const imgs = ['/1.jpg', '/2.jpg'].map((p) => file(p));
    let answer!: (v: string) => void;
    const fake = restoredWith(imgs, {
      load_vault_playlists: () => new Promise<string>((r) => (answer = r)),
      save_vault_playlists: () => null,
    });
    mount();
    await advance(10);
    fireEvent.click(screen.getByText('Add playlist'));
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText('Playlist name'), { target: { value: 'Trip' } });
    fireEvent.click(screen.getByText('Create'));
    fireEvent.keyDown(screen.getByPlaceholderText('Playlist name'), { key: 'Enter' });
    await advance(0);
    expect(fake.callsOf('save_vault_playlists')).toEqual([]);
    answer(JSON.stringify({ version: 1, playlists: [{ id: 'k', name: 'Kept', items: ['/1.jpg'], createdAt: '' }] }));
    await advance(0);
    fireEvent.click(screen.getByText('Create'));
    await advance(0);
    const saved = JSON.parse((fake.callsOf('save_vault_playlists')[0] as { json: string }).json) as { playlists: { name: string }[] };
    expect(saved.playlists.map((p) => p.name)).toEqual(['Kept', 'Trip']);
  });

  it('runs a slideshow of five images with at most three previews open, and closes them all', async () => {
    const imgs = ['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg', '/x.svg'].map((p) => file(p));
    const open = new Set<string>();
    let n = 0;
    const fake = restoredWith(imgs, {
      open_preview: () => {
        const token = `t${n++}`;
        open.add(token);
        return { token, previewMode: 'image', streamUrl: `vornakite-preview://localhost/${token}` };
      },
      close_preview: (args) => {
        open.delete((args as { token: string }).token);
        return null;
      },
      set_creation_in_progress: () => null,
    });
    mount();
    await advance(10);
    const thumbnails = new Set(open);
    const start = screen.getByText('Start slideshow (5)').closest('button')!;
    expect(start.disabled).toBe(false);
    fireEvent.click(start);
    await advance(10);
    expect(screen.getByTestId('slideshow-position').textContent).toBe('1 / 5');
    for (let k = 0; k < 6; k++) await advance(4000);
    expect(screen.getByTestId('slideshow-position').textContent).toBe('2 / 5');
    expect([...open].filter((tk) => !thumbnails.has(tk)).length).toBeLessThanOrEqual(3);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await advance(10);
    expect(screen.queryByTestId('slideshow')).toBeNull();
    expect([...open].filter((tk) => !thumbnails.has(tk))).toEqual([]);
    expect(fake.callsOf('open_preview').length).toBeGreaterThan(3);
  });
});

describe('vault thumbnails', () => {
  it('opens at most 24, one at a time, and closes them when the browser goes', async () => {
    const imgs = Array.from({ length: 30 }, (_, i) => file(`/${String(i).padStart(2, '0')}.png`));
    let running = 0;
    let most = 0;
    const open = new Set<string>();
    let n = 0;
    shell({
      get_hidden_vault_session_state: () => ({ containerPath: '/v.zip', entryCount: 30, currentDir: '/', currentFiles: imgs }),
      get_media_intro_ack: () => '1',
      open_preview: async () => {
        running += 1;
        most = Math.max(most, running);
        await new Promise((r) => setTimeout(r, 5));
        running -= 1;
        const token = `t${n++}`;
        open.add(token);
        return { token, previewMode: 'image', thumbnailStreamUrl: `vornakite-preview://localhost/${token}` };
      },
      close_preview: (args) => {
        open.delete((args as { token: string }).token);
        return null;
      },
    });
    const view = mount();
    for (let k = 0; k < 40; k++) await advance(10);
    expect(n).toBe(24);
    expect(most).toBe(1);
    expect(document.querySelectorAll('img.vk-thumb')).toHaveLength(24);
    view.unmount();
    await advance(0);
    expect(open.size).toBe(0);
  });
});

describe('full-screen stage', () => {
  it('enters and leaves full screen, leaves on Esc and on removal, and hides the pointer after 2.5 s', async () => {
    const fake = installFakeShell({});
    const onExit = vi.fn();
    const view = (active: boolean) => (
      <FullscreenStage active={active} onExit={onExit}>
        {({ idle }) => <span data-testid="content">{idle ? 'idle' : 'awake'}</span>}
      </FullscreenStage>
    );
    const { rerender, unmount } = render(view(false));
    await advance(0);
    expect(screen.getByTestId('content').textContent).toBe('awake');
    rerender(view(true));
    await advance(0);
    expect(screen.getByTestId('fullscreen-stage').parentElement).toBe(document.body);
    expect(fake.shellOps.at(-1)).toEqual({ op: 'set_fullscreen', args: { fullscreen: true } });
    await advance(2499);
    expect(screen.getByTestId('content').textContent).toBe('awake');
    await advance(1);
    expect(screen.getByTestId('content').textContent).toBe('idle');
    fireEvent.pointerMove(screen.getByTestId('fullscreen-stage'));
    expect(screen.getByTestId('content').textContent).toBe('awake');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onExit).toHaveBeenCalledTimes(1);
    unmount();
    await advance(0);
    expect(fake.shellOps.at(-1)).toEqual({ op: 'set_fullscreen', args: { fullscreen: false } });
  });
});

describe('rescue places', () => {
  const holders = (rows: { slot: number; path: string | null; lastUsed: string | null; found: boolean }[]) => ({ slotCount: 16, inUse: rows.length, holders: rows });

  it('says truthfully that every rescue place is taken and frees the place of a removed vault', async () => {
    type Row = { slot: number; path: string | null; lastUsed: string | null; found: boolean };
    let rows: Row[] = Array.from({ length: 16 }, (_, i) => ({ slot: i, path: `/home/me/v${i}.zip`, lastUsed: '2026-12-01T10:00:00Z', found: i === 3 }));
    rows[15] = { slot: 15, path: null, lastUsed: null, found: false };
    const fake = shell({
      open_hidden_vault: () => ({ entryCount: 0, usedBytes: 0, capacityBytes: 0, rootFiles: [], rescueProven: false, rescueBlockedReason: 'rescue_slots_full' }),
      list_hidden_vault_files: () => [],
      list_vault_rescue_holders: () => holders(rows),
      free_vault_rescue_slot: (args) => {
        rows = rows.filter((r) => r.slot !== (args as { slot: number }).slot);
        return holders(rows);
      },
    });
    mount();
    await advance(10);
    await openWithPassword();
    const card = screen.getByTestId('rescue-card');
    expect(within(card).getByText(/All 16 rescue places in your backup are taken/)).toBeTruthy();
    expect(within(card).queryByText(/not reachable/)).toBeNull();
    expect(within(card).queryByText('Go to backup')).toBeNull();
    const list = within(card).getByTestId('rescue-holders');
    expect(within(list).getByText('16 of 16 rescue places in use')).toBeTruthy();
    expect(within(list).getByText('A vault not opened on this computer yet')).toBeTruthy();
    // A vault whose file is missing is shown as such, never freed on its own.
    expect(within(list).getAllByText(/deleted, or on a drive that is not plugged in/)).toHaveLength(14);
    expect(fake.callsOf('free_vault_rescue_slot')).toEqual([]);

    const first = within(list).getAllByTestId('rescue-holder')[0];
    fireEvent.click(within(first).getByText('Remove'));
    await advance(0);
    expect(fake.callsOf('free_vault_rescue_slot')).toEqual([]);
    fireEvent.click(within(first).getByText('Remove for good'));
    await advance(0);
    expect(fake.callsOf('free_vault_rescue_slot')).toEqual([{ slot: 0 }]);
    expect(within(list).getByText('15 of 16 rescue places in use')).toBeTruthy();
    expect(within(list).queryByText('/home/me/v0.zip')).toBeNull();
  });

  it('says it in German without English words', async () => {
    shell({
      get_locale_pref: () => 'de',
      open_hidden_vault: () => ({ entryCount: 0, usedBytes: 0, capacityBytes: 0, rootFiles: [], rescueProven: false, rescueBlockedReason: 'rescue_slots_full' }),
      list_hidden_vault_files: () => [],
      list_vault_rescue_holders: () => holders([{ slot: 2, path: '/media/stick/v.zip', lastUsed: '2026-11-02T08:00:00Z', found: false }]),
    });
    mount();
    await advance(10);
    fireEvent.click(screen.getAllByText('Tresor öffnen')[0]);
    fireEvent.click(screen.getByText('Datei wählen'));
    await advance(0);
    fireEvent.change(screen.getByLabelText('Passwort eingeben'), { target: { value: 'pw' } });
    const open = screen.getAllByText('Tresor öffnen');
    fireEvent.click(open[open.length - 1]);
    await advance(0);
    const card = screen.getByTestId('rescue-card');
    const text = card.textContent ?? '';
    expect(text).toContain('Alle 16 Rettungsplätze');
    expect(text).toContain('Zuletzt benutzt: 2026-11-02');
    expect(text).not.toMatch(/rescue|slots|in use|reachable/i);
  });

  it('lists the vaults holding rescue places on the start view', async () => {
    shell({ list_vault_rescue_holders: () => holders([{ slot: 4, path: '/home/me/a.zip', lastUsed: '2026-12-20T09:00:00Z', found: true }]) });
    mount();
    await advance(10);
    const list = screen.getByTestId('rescue-holders');
    expect(within(list).getByText('/home/me/a.zip')).toBeTruthy();
    expect(within(list).queryByText(/deleted, or on a drive/)).toBeNull();
  });
});
