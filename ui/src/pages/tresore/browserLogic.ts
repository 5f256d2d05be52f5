// The file browser's lists: filtering, sorting, kind filter and selection.
import { extensionOf, fileKindOf, isImageFile } from './fileKinds';
import { lastSegment, type VaultFile } from './logic';

export type SortKey = 'name' | 'size' | 'date' | 'type';
export type KindFilter = 'all' | 'images' | 'videos' | 'audio' | 'documents' | 'code' | 'archives';

export const RENDER_STEP = 200;
export const SEARCH_DELAY_MS = 300;
export const THUMBNAIL_LIMIT = 24;

const KIND_ICONS: Record<Exclude<KindFilter, 'all'>, string[]> = {
  images: ['image'],
  videos: ['video'],
  audio: ['audio'],
  documents: ['doc', 'text'],
  code: ['code'],
  archives: ['zip'],
};

/** The folder's entries matching the search text (and favourites), favourites and folders first. */
export function filteredFiles(files: readonly VaultFile[], query: string, favoritesOnly: boolean, locale: string): VaultFile[] {
  const q = query.toLowerCase();
  return files
    .filter((f) => f.path.toLowerCase().includes(q) && (!favoritesOnly || f.isFavorite))
    .sort((a, b) => Number(b.isFavorite) - Number(a.isFavorite) || Number(b.isDir) - Number(a.isDir) || a.path.localeCompare(b.path, locale));
}

export function selectableFiles(filtered: readonly VaultFile[]): VaultFile[] {
  return filtered.filter((f) => !f.isDir);
}

function timeOf(s: string): number {
  const v = Date.parse(s);
  return Number.isNaN(v) ? 0 : v;
}

/** The shown order: folders, then favourites, then the sort key; then the kind filter. */
export function shownList(list: readonly VaultFile[], key: SortKey, ascending: boolean, kind: KindFilter, locale: string): VaultFile[] {
  const dir = ascending ? 1 : -1;
  const compare = (a: VaultFile, b: VaultFile) => {
    switch (key) {
      case 'size':
        return a.size - b.size;
      case 'date':
        return timeOf(a.createdAt) - timeOf(b.createdAt);
      case 'type':
        return extensionOf(a.path).localeCompare(extensionOf(b.path), locale);
      default:
        return lastSegment(a.path).localeCompare(lastSegment(b.path), locale);
    }
  };
  const sorted = [...list].sort((a, b) => Number(b.isDir) - Number(a.isDir) || Number(b.isFavorite) - Number(a.isFavorite) || dir * compare(a, b));
  if (kind === 'all') return sorted;
  return sorted.filter((f) => f.isDir || KIND_ICONS[kind].includes(fileKindOf(f.path).icon));
}

/** The selection after a click on the file at `index`; with Shift, the range from the last click is added. */
export function clickSelection(
  selected: readonly string[],
  selectable: readonly VaultFile[],
  index: number,
  shift: boolean,
  lastIndex: number | null,
): string[] {
  const path = selectable[index]?.path;
  if (path === undefined) return [...selected];
  if (shift && lastIndex !== null) {
    const [from, to] = lastIndex <= index ? [lastIndex, index] : [index, lastIndex];
    const out = [...selected];
    for (let i = from; i <= to; i++) {
      const p = selectable[i]?.path;
      if (p !== undefined && !out.includes(p)) out.push(p);
    }
    return out;
  }
  return selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];
}

/** The type shown in the details: "Folder", the extension in capitals, or a dash. */
export function detailsType(entry: VaultFile, folderText: string): string {
  if (entry.isDir) return folderText;
  const name = lastSegment(entry.path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '—';
  return name.slice(dot + 1).toUpperCase();
}

/** A date as the details show it, or a dash. */
export function detailsDate(value: string, locale: string): string {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '—';
  return d.toLocaleDateString(locale, { year: 'numeric', month: '2-digit', day: '2-digit' });
}

/** The first images whose thumbnails are opened. */
export function thumbnailPaths(filtered: readonly VaultFile[]): string[] {
  return filtered.filter((f) => !f.isDir && isImageFile(f.path)).slice(0, THUMBNAIL_LIMIT).map((f) => f.path);
}

/** The parent folder of a search hit, for the "in" line. */
export function parentOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}
