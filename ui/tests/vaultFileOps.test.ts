import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n';
import {
  exportName,
  exportOutput,
  exportOutputs,
  folderImportWork,
  droppedHostPaths,
  hostPathsFromUriList,
  shellDropPaths,
  moveCopyTarget,
  renameTarget,
  toFolderPlan,
  transferDisplay,
  writeFailureMessage,
} from '../src/pages/tresore/fileOps';

const t = (key: string, params?: Record<string, unknown>) => translate('en', key, params);

describe('vault file operations', () => {
  it.each([
    ['/a/b.txt', 'c.txt', '/a/c.txt'],
    ['/b.txt', ' c.txt ', '/c.txt'],
    ['/a/b.txt', 'b.txt', null],
    ['/a/b.txt', '   ', null],
  ])('renaming %s to %j sends %s', (path, name, target) => {
    expect(renameTarget(path, name)).toBe(target);
  });

  it.each([
    ['/x', '/', 'move', null],
    ['/x', '/', 'copy', '/x'],
    ['/a/x', '/', 'move', '/x'],
    ['/x', '/docs', 'move', '/docs/x'],
  ] as const)('%s into %s by %s goes to %s', (path, dir, mode, target) => {
    expect(moveCopyTarget(path, dir, mode)).toBe(target);
  });

  it.each([
    ['/docs/a.txt', 'a.txt'],
    ['/', 'export'],
    ['', 'export'],
    ['/docs/.', 'export'],
    ['/docs/..', 'export'],
  ])('exports %j as %j', (path, name) => {
    expect(exportName(path)).toBe(name);
  });

  it('writes the export into the chosen folder', () => {
    expect(exportOutput('/tmp/out/', '/docs/a.txt')).toBe('/tmp/out/a.txt');
  });

  it('gives same-named files of one export their own names, so none replaces another', () => {
    expect(
      exportOutputs('/tmp/out', ['/a/x.txt', '/b/x.txt', '/c/x (2).txt', '/d/x.txt', '/a/.env', '/b/.env', '/a/README', '/b/README', '/a/.', '/b/..']),
    ).toEqual([
      '/tmp/out/x.txt',
      '/tmp/out/x (2).txt',
      '/tmp/out/x (2) (2).txt',
      '/tmp/out/x (3).txt',
      '/tmp/out/.env',
      '/tmp/out/.env (2)',
      '/tmp/out/README',
      '/tmp/out/README (2)',
      '/tmp/out/export',
      '/tmp/out/export (2)',
    ]);
  });

  it('plans a folder import: plain files first, the root and subfolders before the files, skips counted', () => {
    const plan = toFolderPlan('/home/me/Photos', {
      rootName: 'Photos',
      directories: ['2024', '2024/x'],
      files: [{ relativePath: '2024/a.jpg' }, { relativePath: 'b.jpg' }],
      skippedSymlinks: 1,
      skippedUnreadable: 0,
    });
    const work = folderImportWork('/docs', ['/home/me/n.txt'], [plan]);
    expect(work.folders).toEqual(['/docs/Photos', '/docs/Photos/2024', '/docs/Photos/2024/x']);
    expect(work.items).toEqual([
      { hostPath: '/home/me/n.txt', target: '/docs/n.txt', shown: 'n.txt' },
      { hostPath: '/home/me/Photos/2024/a.jpg', sourceDir: '/home/me/Photos', target: '/docs/Photos/2024/a.jpg', shown: 'Photos/2024/a.jpg' },
      { hostPath: '/home/me/Photos/b.jpg', sourceDir: '/home/me/Photos', target: '/docs/Photos/b.jpg', shown: 'Photos/b.jpg' },
    ]);
    expect(work.skipped).toBe(1);
    expect(folderImportWork('/', [], [toFolderPlan('/s/R', { rootName: 'R', directories: [], files: [] })]).folders).toEqual(['/R']);
  });

  it('takes local file addresses from a drop, decoded', () => {
    expect(
      hostPathsFromUriList('# comment\r\nfile:///home/me/My%20File.txt\r\nfile://localhost/tmp/a\nfile://other/x\nhttps://example.org/y\nnot a url\n'),
    ).toEqual(['/home/me/My File.txt', '/tmp/a']);
  });

  it.each([
    ['the page\'s own list wins', 'file:///own/a', ['/shell/b'], ['/own/a']],
    ['the shell\'s paths when the web view kept the list back', '', ['/shell/b', '/shell/c d'], ['/shell/b', '/shell/c d']],
    ['the shell\'s paths when the list names no local file', 'https://example.org/x', ['/shell/b'], ['/shell/b']],
    ['nothing from either', '', null, []],
  ] as const)('a drop takes %s', (_name, list, shell, paths) => {
    expect(droppedHostPaths(list, shell === null ? null : [...shell])).toEqual(paths);
  });

  it.each([
    [{ paths: ['/a', '/b c'] }, ['/a', '/b c']],
    [{ paths: ['/a', 'relative', 7, '', null, '/n\u0000ul'] }, ['/a']],
    [{ paths: '/a' }, []],
    [null, []],
    ['/a', []],
  ])('the shell\'s drop payload %j gives %j', (payload, paths) => {
    expect(shellDropPaths(payload)).toEqual(paths);
  });

  it('explains writes refused while the format changes', () => {
    expect(writeFailureMessage({ code: 'VALIDATION_ERROR', message: 'Validation error: CONTAINER_UPGRADE_PENDING' }, 'tresore.error_rename', t)).toBe(
      'This vault is moving to the current format. Until that is done you can read and export, but not change anything.',
    );
    expect(writeFailureMessage({ code: 'IO_ERROR', message: 'disk full' }, 'tresore.error_rename', t)).toBe('Rename failed');
  });

  it('shows the transfer step and bar', () => {
    expect(transferDisplay({ mode: 'upload', total: 3, done: 0, current: 'a.txt' }, t)).toEqual({ line: 'Import 1/3 • a.txt', percent: 33 });
    expect(transferDisplay({ mode: 'extract', total: 1, done: 1, current: null }, t)).toEqual({ line: 'Export 1/1', percent: 100 });
  });
});
