// Rules of the file operations on the open vault that need no rendering.
import { getErrorMessage, getRawErrorMessage } from '../../api';
import type { TranslateFn } from '../../i18n';
import { baseName, joinPath, lastSegment, parentDir } from './logic';

/** The notice of a refused write: the upgrade-pending text, else the page's fallback. */
export function writeFailureMessage(error: unknown, fallbackKey: string, t: TranslateFn): string {
  if (getRawErrorMessage(error).includes('CONTAINER_UPGRADE_PENDING')) return t('tresore.error_upgrade_pending_write');
  return getErrorMessage(error, t(fallbackKey));
}

/** The new path of a rename, or null when nothing is to be sent. */
export function renameTarget(oldPath: string, newName: string): string | null {
  const name = newName.trim();
  if (!name || name === lastSegment(oldPath)) return null;
  return joinPath(parentDir(oldPath), name);
}

/** The path an entry gets in a target folder; null for a move onto itself. */
export function moveCopyTarget(entryPath: string, targetDir: string, mode: 'move' | 'copy'): string | null {
  const target = joinPath(targetDir, lastSegment(entryPath));
  return mode === 'move' && target === entryPath ? null : target;
}

/** The file name an export writes: the last segment, or "export" for a name that is no name. */
export function exportName(path: string): string {
  const name = baseName(path);
  return name === '' || name === '.' || name === '..' || name === '/' ? 'export' : name;
}

/** The host path an export writes to. */
export function exportOutput(destination: string, path: string): string {
  return exportOutputs(destination, [path])[0];
}

/** The host paths of one export of several files into one folder, in order (see exportNames). */
export function exportOutputs(destination: string, paths: string[]): string[] {
  const folder = destination.replace(/\/+$/, '');
  return exportNames(paths).map((name) => `${folder}/${name}`);
}

/**
 * The file names of one export of several files into one folder. Files of the same name (from
 * different folders, as search results can be) get " (2)", " (3)", ... before the extension, so a
 * later file never replaces an earlier one of the same export.
 */
export function exportNames(paths: string[]): string[] {
  const taken = new Set<string>();
  return paths.map((path) => {
    const name = exportName(path);
    const dot = name.lastIndexOf('.');
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
    let candidate = name;
    for (let n = 2; taken.has(candidate); n++) candidate = `${stem} (${n})${ext}`;
    taken.add(candidate);
    return candidate;
  });
}

export interface FolderPlan {
  sourceDir: string;
  rootName: string;
  directories: string[];
  files: { relativePath: string }[];
  skippedSymlinks: number;
  skippedUnreadable: number;
}

export interface ImportItem {
  hostPath: string;
  /** The planned folder a folder import's file lies in; the back end opens the file below it. */
  sourceDir?: string;
  target: string;
  shown: string;
}

export interface ImportWork {
  folders: string[];
  items: ImportItem[];
  skipped: number;
}

/** Plain files first, then every planned folder's tree: folders to create and files to add. */
export function folderImportWork(currentDir: string, plainFiles: string[], plans: FolderPlan[]): ImportWork {
  const items: ImportItem[] = plainFiles.map((p) => {
    const name = baseName(p);
    return { hostPath: p, target: joinPath(currentDir, name), shown: name };
  });
  const folders: string[] = [];
  let skipped = 0;
  for (const plan of plans) {
    const root = joinPath(currentDir, plan.rootName);
    folders.push(root);
    for (const d of plan.directories) folders.push(`${root}/${d}`);
    for (const f of plan.files) {
      items.push({
        hostPath: `${plan.sourceDir.replace(/\/+$/, '')}/${f.relativePath}`,
        sourceDir: plan.sourceDir,
        target: `${root}/${f.relativePath}`,
        shown: `${plan.rootName}/${f.relativePath}`,
      });
    }
    skipped += plan.skippedSymlinks + plan.skippedUnreadable;
  }
  return { folders, items, skipped };
}

export function toFolderPlan(sourceDir: string, raw: unknown): FolderPlan {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  const files = Array.isArray(r.files)
    ? r.files
        .map((f) => (f && typeof f === 'object' ? (f as Record<string, unknown>).relativePath : undefined))
        .filter((p): p is string => typeof p === 'string')
        .map((relativePath) => ({ relativePath }))
    : [];
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  return {
    sourceDir,
    rootName: typeof r.rootName === 'string' && r.rootName ? r.rootName : baseName(sourceDir) || 'import',
    directories: strings(r.directories),
    files,
    skippedSymlinks: count(r.skippedSymlinks),
    skippedUnreadable: count(r.skippedUnreadable),
  };
}

/** Host paths of a drop's "text/uri-list": local file addresses only, decoded. */
export function hostPathsFromUriList(list: string): string[] {
  const out: string[] = [];
  for (const line of list.split(/\r?\n/)) {
    const entry = line.trim();
    if (!entry || entry.startsWith('#')) continue;
    let url: URL;
    try {
      url = new URL(entry);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.hostname !== '' && url.hostname !== 'localhost')) continue;
    try {
      const path = decodeURIComponent(url.pathname);
      if (path && !path.includes('\0')) out.push(path);
    } catch {
      // a malformed escape is no path
    }
  }
  return out;
}

/**
 * The window's shell hands the host paths of files dropped from the desktop to the page with this
 * event ({paths}, empty for a drop without local files), just before each drop, since the web view
 * keeps file addresses from the page's drop.
 */
export const SHELL_FILE_DROP_EVENT = 'vornakite://file-drop';

/** The shell's paths of a drop: absolute paths only. */
export function shellDropPaths(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths)) return [];
  return paths.filter((p): p is string => typeof p === 'string' && p.startsWith('/') && !p.includes('\0'));
}

/** Host paths of one drop: the page's own "text/uri-list" when it has any, else the shell's. */
export function droppedHostPaths(uriList: string, fromShell: string[] | null): string[] {
  const own = hostPathsFromUriList(uriList);
  return own.length > 0 ? own : (fromShell ?? []);
}

export interface TransferStatus {
  mode: 'upload' | 'extract';
  total: number;
  done: number;
  current: string | null;
}

/** The overlay's line and bar of a running transfer. */
export function transferDisplay(s: TransferStatus, t: TranslateFn): { line: string; percent: number } {
  const label = t(s.mode === 'upload' ? 'tresore.browser_import' : 'tresore.browser_export');
  const step = Math.min(s.done + 1, s.total);
  const percent = s.total > 0 ? Math.max(0, Math.min(100, Math.round(((s.done + 1) / s.total) * 100))) : 0;
  return { line: `${label} ${step}/${s.total}${s.current ? ` • ${s.current}` : ''}`, percent };
}
