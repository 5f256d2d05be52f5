import { describe, expect, it } from 'vitest';
import { clickSelection, detailsType, filteredFiles, selectableFiles, shownList, thumbnailPaths } from '../src/pages/tresore/browserLogic';
import type { VaultFile } from '../src/pages/tresore/logic';

const f = (path: string, extra: Partial<VaultFile> = {}): VaultFile => ({
  name: path.split('/').pop()!,
  path,
  isDir: false,
  size: 0,
  createdAt: '',
  modifiedAt: '',
  isFavorite: false,
  ...extra,
});

describe('vault file browser lists', () => {
  const files = [f('/b.txt', { size: 5 }), f('/a.png', { size: 9 }), f('/Z', { isDir: true }), f('/c.mp4', { isFavorite: true })];

  it('filters by path and favourites, favourites and folders first', () => {
    expect(filteredFiles(files, '', false, 'en').map((x) => x.path)).toEqual(['/c.mp4', '/Z', '/a.png', '/b.txt']);
    expect(filteredFiles(files, 'A.', false, 'en').map((x) => x.path)).toEqual(['/a.png']);
    expect(filteredFiles(files, '', true, 'en').map((x) => x.path)).toEqual(['/c.mp4']);
    expect(selectableFiles(filteredFiles(files, '', false, 'en')).map((x) => x.path)).toEqual(['/c.mp4', '/a.png', '/b.txt']);
  });

  it('sorts folders first, then favourites, then by the key, and filters kinds keeping folders', () => {
    expect(shownList(files, 'size', false, 'all', 'en').map((x) => x.path)).toEqual(['/Z', '/c.mp4', '/a.png', '/b.txt']);
    expect(shownList(files, 'name', true, 'images', 'en').map((x) => x.path)).toEqual(['/Z', '/a.png']);
  });

  it('adds a Shift range to the selection', () => {
    const sel = [f('/1.txt'), f('/2.txt'), f('/3.txt'), f('/4.txt')];
    expect(clickSelection([], sel, 1, false, null)).toEqual(['/2.txt']);
    expect(clickSelection(['/2.txt'], sel, 3, true, 1)).toEqual(['/2.txt', '/3.txt', '/4.txt']);
    expect(clickSelection(['/2.txt'], sel, 1, false, 1)).toEqual([]);
    expect(clickSelection(['/4.txt'], sel, 0, true, 2)).toEqual(['/4.txt', '/1.txt', '/2.txt', '/3.txt']);
  });

  it.each([
    ['/a.tar.gz', 'GZ'],
    ['/README', '—'],
    ['/.env', '—'],
    ['/name.', '—'],
  ])('details type of %s is %s', (path, type) => {
    expect(detailsType(f(path), 'Folder')).toBe(type);
  });

  it('opens thumbnails for at most 24 images, svg excluded', () => {
    const many = [f('/x.svg'), ...Array.from({ length: 30 }, (_, i) => f(`/${i}.png`))];
    const paths = thumbnailPaths(many);
    expect(paths).toHaveLength(24);
    expect(paths).not.toContain('/x.svg');
  });
});

describe('folder tree', () => {
  it('opens every folder above the shown one', async () => {
    const { ancestorsOf } = await import('../src/pages/tresore/FolderTree');
    expect(ancestorsOf('/')).toEqual(['/']);
    expect(ancestorsOf('/a')).toEqual(['/']);
    expect(ancestorsOf('/a/b/c')).toEqual(['/', '/a', '/a/b']);
  });
});
