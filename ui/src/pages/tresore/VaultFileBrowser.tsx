import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  createHiddenVaultDir,
  deleteHiddenVaultPathRecursive,
  getHiddenVaultSessionState,
  isDesktopShell,
  listHiddenVaultFiles,
  renameHiddenVaultPath,
  searchHiddenVault,
  setHiddenVaultFavorite,
} from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { FileIcon } from './FileIcon';
import {
  clickSelection,
  detailsDate,
  detailsType,
  filteredFiles,
  type KindFilter,
  parentOf,
  RENDER_STEP,
  SEARCH_DELAY_MS,
  selectableFiles,
  shownList,
  thumbnailPaths,
  type SortKey,
} from './browserLogic';
import {
  droppedHostPaths,
  moveCopyTarget,
  renameTarget,
  SHELL_FILE_DROP_EVENT,
  shellDropPaths,
  transferDisplay,
  writeFailureMessage,
} from './fileOps';
import { useBackendEvent } from '../../frame/useBackendEvent';
import { useVaultTransfers } from './useVaultTransfers';
import { FolderTree } from './FolderTree';
import { MediaSection } from './MediaSection';
import { useThumbnails } from './useThumbnails';
import { formatBytes, isPreviewableFile } from './fileKinds';
import { joinPath, type OpenInfo, parentDir, toOpenInfo, toVaultFiles, type VaultFile } from './logic';
import { RescueBlockedCard } from './RescueBlockedCard';
import type { UpgradeStatus } from './upgrade';
import { UpgradeStatusCard } from './UpgradeStatusCard';

/** The first listing of a folder that arrived with an open or restore is not loaded again. */
export interface SkipMarker {
  current: string | null;
}

export interface VaultFileBrowserProps {
  currentDir: string;
  setCurrentDir: (dir: string) => void;
  files: VaultFile[];
  setFiles: (files: VaultFile[]) => void;
  skipAutoload: SkipMarker;
  openInfo: OpenInfo | null;
  mergeOpenInfo: (info: OpenInfo) => void;
  createdPath: string;
  rescueProven: boolean;
  rescueBlockedReason: string | null;
  upgradeStatus: UpgradeStatus | null;
  upgradeBusy: boolean;
  onRetryUpgrade: () => void;
  onUpgradeNow: () => void;
  onCopyPath: () => void;
  onReveal: () => void;
  onClose: () => void;
}

type MoveCopy = { entry: VaultFile; mode: 'move' | 'copy'; dir: string; folders: VaultFile[] | null };

type Dialog = { kind: 'new_folder'; name: string } | { kind: 'rename'; entry: VaultFile; name: string } | { kind: 'delete'; entry: VaultFile } | null;

/** The files of the open vault, one folder at a time. */
export function VaultFileBrowser(props: VaultFileBrowserProps) {
  const { t, locale } = useTranslation();
  const navigate = useNavigate();
  const { currentDir, setCurrentDir, files, setFiles, skipAutoload, mergeOpenInfo } = props;
  const filesNow = useRef(files);
  filesNow.current = files;
  const [loading, setLoading] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [busy, setBusy] = useState(false);
  const loadSeq = useRef(0);
  const [moveCopy, setMoveCopy] = useState<MoveCopy | null>(null);
  const [dragDepth, setDragDepth] = useState(0);
  const [query, setQuery] = useState('');
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const [globalSearch, setGlobalSearch] = useState(false);
  const [searchAnswer, setSearchAnswer] = useState<{ query: string; results: VaultFile[]; truncated: boolean } | null>(null);
  const [sortKey, setSortKey] = useState<SortKey>('name');
  const [ascending, setAscending] = useState(true);
  const [kind, setKind] = useState<KindFilter>('all');
  const [limit, setLimit] = useState(RENDER_STEP);
  const [selected, setSelected] = useState<string[]>([]);
  const [lastIndex, setLastIndex] = useState<number | null>(null);
  const [details, setDetails] = useState<VaultFile | null>(null);
  const [gallery, setGallery] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; entry: VaultFile } | null>(null);
  const favoriteBusy = useRef(new Set<string>());
  const searchSeq = useRef(0);
  const moreMarker = useRef<HTMLTableRowElement>(null);

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setFiles([]);
      return;
    }
    const seq = ++loadSeq.current;
    setLoading(true);
    try {
      const list = toVaultFiles(await listHiddenVaultFiles<unknown>(currentDir));
      if (seq !== loadSeq.current) return;
      setFiles(list);
      try {
        const state = (await getHiddenVaultSessionState<Record<string, unknown>>(currentDir)) ?? {};
        if (seq === loadSeq.current) mergeOpenInfo(toOpenInfo(state));
      } catch {
        // statistics are a nicety
      }
    } catch {
      if (seq !== loadSeq.current) return;
      setFiles([]);
      toast.error(t('tresore.error_loading_files'));
    } finally {
      if (seq === loadSeq.current) setLoading(false);
    }
  }, [currentDir, setFiles, mergeOpenInfo, t]);

  const transfers = useVaultTransfers(currentDir, load, t, (entries) => {
    setFiles(toVaultFiles(entries));
    getHiddenVaultSessionState<Record<string, unknown>>(currentDir)
      .then((state) => state && mergeOpenInfo(toOpenInfo(state)))
      .catch(() => undefined);
  });

  const openMoveCopy = async (entry: VaultFile, mode: 'move' | 'copy', dir = '/') => {
    setMoveCopy({ entry, mode, dir, folders: null });
    let folders: VaultFile[] = [];
    try {
      folders = toVaultFiles(await listHiddenVaultFiles<unknown>(dir === '/' ? undefined : dir)).filter((f) => f.isDir && f.path !== entry.path);
    } catch {
      folders = [];
    }
    setMoveCopy((m) => (m && m.entry.path === entry.path && m.dir === dir ? { ...m, folders } : m));
  };

  const confirmMoveCopy = async () => {
    if (!moveCopy || busy) return;
    const target = moveCopyTarget(moveCopy.entry.path, moveCopy.dir, moveCopy.mode);
    if (target === null) {
      setMoveCopy(null);
      return;
    }
    setBusy(true);
    const ok = await transfers.moveOrCopy(moveCopy.mode, moveCopy.entry.path, target);
    setBusy(false);
    if (ok) setMoveCopy(null);
  };

  // The shell's paths of the drop under way; taken by the drop that follows them.
  const shellDrop = useRef<string[] | null>(null);
  useBackendEvent(SHELL_FILE_DROP_EVENT, (payload) => {
    shellDrop.current = shellDropPaths(payload);
  });

  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    setDragDepth(0);
    const fromShell = shellDrop.current;
    shellDrop.current = null;
    const found = droppedHostPaths(e.dataTransfer.getData('text/uri-list'), fromShell);
    if (found.length === 0) {
      toast.error(t('tresore.error_no_supported_files'));
      return;
    }
    void transfers.importPaths(found);
  };

  useEffect(() => {
    const skip = skipAutoload.current;
    skipAutoload.current = null;
    if (skip === currentDir) return;
    void load();
  }, [currentDir, load, skipAutoload]);

  const filtered = useMemo(() => filteredFiles(files, query, favoritesOnly, locale), [files, query, favoritesOnly, locale]);
  const selectable = useMemo(() => selectableFiles(filtered), [filtered]);
  const searching = globalSearch && query.trim() !== '';
  const base = useMemo(() => (searching ? (searchAnswer && searchAnswer.query === query.trim() ? searchAnswer.results : []) : filtered), [searching, searchAnswer, query, filtered]);
  const shown = useMemo(() => shownList(base, sortKey, ascending, kind, locale), [base, sortKey, ascending, kind, locale]);
  const thumbs = useThumbnails(useMemo(() => thumbnailPaths(filtered), [filtered]), isDesktopShell());
  const selectedCount = selectable.filter((f) => selected.includes(f.path)).length;

  // Every change of folder clears the selection; every change of what is listed resets the limit.
  useEffect(() => {
    setSelected([]);
    setLastIndex(null);
  }, [currentDir]);
  useEffect(() => setLimit(RENDER_STEP), [currentDir, kind, sortKey, ascending, query, favoritesOnly, globalSearch]);

  // Whole-vault search, a moment after the last keystroke.
  useEffect(() => {
    if (!globalSearch) return;
    const q = query.trim();
    if (!q) return;
    const seq = ++searchSeq.current;
    const id = setTimeout(() => {
      void searchHiddenVault<{ results?: unknown; truncated?: unknown }>(q)
        .then((answer) => ({ results: toVaultFiles(answer?.results), truncated: answer?.truncated === true }))
        .catch(() => ({ results: [] as VaultFile[], truncated: false }))
        .then((r) => {
          if (seq === searchSeq.current) setSearchAnswer({ query: q, ...r });
        });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(id);
  }, [globalSearch, query]);

  // The marker after the last rendered row shows more when it comes into view.
  useEffect(() => {
    const el = moreMarker.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => l + RENDER_STEP);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [shown.length, limit]);

  const selectAll = useCallback(() => {
    if (searching) return;
    setSelected(selectable.map((f) => f.path));
  }, [selectable, searching]);

  // Backspace goes up, Ctrl+A selects all; not while typing.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
      if (e.key === 'Backspace' && currentDir !== '/') {
        e.preventDefault();
        setCurrentDir(parentDir(currentDir));
      } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a' && !searching) {
        e.preventDefault();
        selectAll();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [currentDir, setCurrentDir, searching, selectAll]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('pointerdown', close);
    return () => window.removeEventListener('pointerdown', close);
  }, [menu]);

  const openMenu = (e: React.MouseEvent, entry: VaultFile) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, entry });
  };

  const toggleFavorite = async (entry: VaultFile) => {
    if (favoriteBusy.current.has(entry.path)) return;
    favoriteBusy.current.add(entry.path);
    // The listing as it is when the answer comes, not as it was at the click.
    const flip = (value: boolean) => setFiles(filesNow.current.map((f) => (f.path === entry.path ? { ...f, isFavorite: value } : f)));
    flip(!entry.isFavorite);
    try {
      await setHiddenVaultFavorite(entry.path, !entry.isFavorite);
    } catch {
      flip(entry.isFavorite);
    } finally {
      favoriteBusy.current.delete(entry.path);
    }
  };

  const sortBy = (key: SortKey) => {
    if (key === sortKey) setAscending((a) => !a);
    else {
      setSortKey(key);
      setAscending(true);
    }
  };

  const exportSelection = async () => {
    const paths = selectable.filter((f) => selected.includes(f.path)).map((f) => f.path);
    if (paths.length === 0) return;
    if (await transfers.exportFiles(paths)) setSelected([]);
  };

  const openEntry = (entry: VaultFile) => {
    if (entry.isDir) {
      if (searching) setQuery('');
      setCurrentDir(entry.path);
    } else {
      const back = searching ? parentOf(entry.path) : currentDir;
      navigate(`/dashboard/tresore/preview?path=${encodeURIComponent(entry.path)}&dir=${encodeURIComponent(back)}`);
    }
  };

  const runDialog = async () => {
    if (!dialog || busy) return;
    setBusy(true);
    try {
      if (dialog.kind === 'new_folder') {
        const name = dialog.name.trim();
        if (!name) {
          toast.error(t('tresore.error_folder_name_required'));
          return;
        }
        try {
          await createHiddenVaultDir(joinPath(currentDir, name));
          toast.success(t('tresore.folder_created'));
        } catch (e) {
          toast.error(writeFailureMessage(e, 'tresore.error_folder_create', t));
          return;
        }
      } else if (dialog.kind === 'rename') {
        const target = renameTarget(dialog.entry.path, dialog.name);
        if (target === null) {
          setDialog(null);
          return;
        }
        try {
          await renameHiddenVaultPath(dialog.entry.path, target);
          toast.success(t('tresore.renamed'));
        } catch (e) {
          toast.error(writeFailureMessage(e, 'tresore.error_rename', t));
          return;
        }
      } else {
        try {
          await deleteHiddenVaultPathRecursive(dialog.entry.path);
          toast.success(t('tresore.deleted'));
        } catch (e) {
          toast.error(writeFailureMessage(e, 'tresore.error_delete', t));
          return;
        }
      }
      setDialog(null);
      await load();
    } finally {
      setBusy(false);
    }
  };

  const segments = currentDir.split('/').filter((s) => s !== '');

  return (
    <div className="vk-vault-browser" data-testid="vault-browser">
      <header className="vk-page-head">
        <div className="vk-page-heading">
          <nav className="vk-breadcrumbs" aria-label={t('tresore.browser_folders')}>
            <button type="button" className="vk-link" onClick={() => setCurrentDir('/')}>
              {t('tresore.browser_root')}
            </button>
            {segments.map((seg, i) => (
              <span key={i}>
                {' › '}
                <button type="button" className="vk-link" onClick={() => setCurrentDir(`/${segments.slice(0, i + 1).join('/')}`)}>
                  {seg}
                </button>
              </span>
            ))}
          </nav>
          <p className="vk-muted">
            {t('tresore.browser_entries')} {props.openInfo?.entryCount ?? 0}
          </p>
        </div>
        <IconButton icon="backspace" label={t('tresore.browser_parent_dir')} disabled={currentDir === '/'} onClick={() => setCurrentDir(parentDir(currentDir))} />
        <button type="button" className="vk-button" disabled={transfers.status !== null} onClick={() => void transfers.chooseFiles()}>
          {t('tresore.browser_import')}
        </button>
        <button type="button" className="vk-button" disabled={transfers.status !== null} onClick={() => void transfers.chooseFolder()}>
          {t('tresore.browser_import_folder')}
        </button>
        <button type="button" className="vk-button" onClick={() => setDialog({ kind: 'new_folder', name: '' })}>
          <Icon name="folder" color="em" size={14} />
          {t('tresore.browser_new_folder')}
        </button>
        {props.createdPath ? (
          <>
            <IconButton icon="copy" label={t('tresore.browser_copy_path')} onClick={props.onCopyPath} />
            <IconButton icon="folder" label={t('tresore.browser_reveal_finder')} disabled={!isDesktopShell()} onClick={props.onReveal} />
          </>
        ) : null}
        <button type="button" className="vk-button vk-button--danger" onClick={props.onClose}>
          <Icon name="lock" color="rose" size={14} />
          {t('tresore.browser_close_vault')}
        </button>
      </header>

      <UpgradeStatusCard status={props.upgradeStatus} busy={props.upgradeBusy} onRetry={props.onRetryUpgrade} onUpgradeNow={props.onUpgradeNow} />
      {props.rescueBlockedReason ? <RescueBlockedCard reason={props.rescueBlockedReason} /> : null}

      <FolderTree currentDir={currentDir} onOpen={(dir) => { if (searching) setQuery(''); setCurrentDir(dir); }} />
      <div className="vk-toolbar">
        <input
          className="vk-input vk-toolbar-search"
          value={query}
          placeholder={t('tresore.browser_search')}
          aria-label={t('common.search_placeholder')}
          onChange={(e) => setQuery(e.target.value)}
        />
        {query ? <IconButton icon="x" label={t('common.clear_search')} onClick={() => setQuery('')} /> : null}
        <IconButton icon="star" color={favoritesOnly ? 'gold' : 'slate'} pressed={favoritesOnly} label={t('tresore.browser_favorites_toggle')} onClick={() => setFavoritesOnly((v) => !v)} />
        <label className="vk-switch">
          <input type="checkbox" checked={globalSearch} onChange={(e) => setGlobalSearch(e.target.checked)} />
          {t('tresore.browser_global_search')}
        </label>
        <select className="vk-input vk-toolbar-select" aria-label={t('tresore.browser_filter_all')} value={kind} onChange={(e) => setKind(e.target.value as KindFilter)}>
          {(['all', 'images', 'videos', 'audio', 'documents', 'code', 'archives'] as const).map((k) => (
            <option key={k} value={k}>
              {t(`tresore.browser_filter_${k}`)}
            </option>
          ))}
        </select>
        <IconButton icon="list" label={t('tresore.browser_view_list')} pressed={!gallery} onClick={() => setGallery(false)} />
        <IconButton icon="grid" label={t('tresore.browser_view_gallery')} pressed={gallery} onClick={() => setGallery(true)} />
        <IconButton icon="refresh" label={t('common.refresh_list')} onClick={() => void load()} />
        <button type="button" className="vk-button" disabled={searching || selectable.length === 0} onClick={selectAll}>
          {t('tresore.browser_select_all')}
        </button>
        {selectedCount > 0 ? (
          <>
            <button type="button" className="vk-button" onClick={() => setSelected([])}>
              {t('tresore.browser_clear_selection')}
            </button>
            <button type="button" className="vk-button" disabled={transfers.status !== null} onClick={() => void exportSelection()}>
              {t('tresore.browser_export')}
            </button>
          </>
        ) : null}
      </div>
      {searching && searchAnswer?.query === query.trim() && searchAnswer.truncated ? (
        <div className="vk-banner" role="status" data-testid="search-truncated">
          {t('tresore.browser_search_truncated')}
        </div>
      ) : null}
      <div
        className="vk-vault-drop-area"
        data-testid="vault-drop-area"
        onDragEnter={() => setDragDepth((d) => d + 1)}
        onDragLeave={() => setDragDepth((d) => Math.max(0, d - 1))}
        onDragOver={(e) => e.preventDefault()}
        onDrop={onDrop}
      >
      {dragDepth > 0 && transfers.status === null ? <div className="vk-drop-overlay">{t('tresore.browser_drop_files')}</div> : null}
      {transfers.status ? (
        <div className="vk-transfer-overlay" role="status" data-testid="transfer-status">
          <span>{transferDisplay(transfers.status, t).line}</span>
          <div className="vk-progress">
            <div style={{ width: `${transferDisplay(transfers.status, t).percent}%` }} />
          </div>
        </div>
      ) : null}
      {shown.length === 0 && !loading ? (
        searching ? (
          <div className="vk-empty">
            <p>{t('tresore.browser_search_empty_title')}</p>
            <p className="vk-muted">{t('tresore.browser_search_empty_desc')}</p>
          </div>
        ) : (
          <div className="vk-empty">
            <p>{t('tresore.browser_empty_title')}</p>
            <p className="vk-muted">{t('tresore.browser_empty_desc')}</p>
          </div>
        )
      ) : gallery ? (
        <div className="vk-vault-gallery" data-testid="vault-gallery">
          {shown.slice(0, limit).map((f) => (
            <button
              key={f.path}
              type="button"
              className="vk-vault-tile"
              onDoubleClick={() => openEntry(f)}
              onClick={() => (f.isDir ? openEntry(f) : undefined)}
              onContextMenu={(e) => openMenu(e, f)}
            >
              {f.isDir ? (
                <Icon name="folder" color="gold" size={40} />
              ) : thumbs.get(f.path) ? (
                <img src={thumbs.get(f.path)} alt="" width={88} height={88} loading="lazy" />
              ) : (
                <FileIcon path={f.path} size={40} />
              )}
              <span className="vk-vault-tile-name">
                {f.name}
                {f.isFavorite ? <Icon name="star" color="gold" size={11} /> : null}
              </span>
            </button>
          ))}
          {shown.length > limit ? (
            <button type="button" className="vk-button" onClick={() => setLimit((l) => l + RENDER_STEP)}>
              …
            </button>
          ) : null}
        </div>
      ) : (
        <table className="vk-table vk-vault-table">
          <thead>
            <tr>
              <th />
              {(['type', 'name', 'size', 'date'] as const).map((k) => (
                <th key={k} aria-sort={sortKey === k ? (ascending ? 'ascending' : 'descending') : undefined}>
                  <button type="button" className="vk-sort-button" onClick={() => sortBy(k)}>
                    {t(`tresore.browser_sort_${k}`)}
                  </button>
                </th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.slice(0, limit).map((f) => {
              const index = selectable.findIndex((x) => x.path === f.path);
              return (
              <tr key={f.path} data-testid={`vault-entry-${f.path}`} onDoubleClick={() => openEntry(f)} onContextMenu={(e) => openMenu(e, f)}>
                <td>
                  {!f.isDir && !searching && index >= 0 ? (
                    <input
                      type="checkbox"
                      aria-label={f.name}
                      checked={selected.includes(f.path)}
                      onChange={() => undefined}
                      onClick={(e) => {
                        setSelected(clickSelection(selected, selectable, index, e.shiftKey, lastIndex));
                        setLastIndex(index);
                      }}
                    />
                  ) : null}
                </td>
                <td>
                  {f.isDir ? (
                    <Icon name="folder" color="gold" size={16} />
                  ) : thumbs.get(f.path) ? (
                    <img className="vk-thumb" src={thumbs.get(f.path)} alt="" width={34} height={34} loading="lazy" />
                  ) : (
                    <FileIcon path={f.path} />
                  )}
                </td>
                <td className="vk-vault-name">
                  {f.name}
                  <IconButton
                    icon="star"
                    color={f.isFavorite ? 'gold' : 'slate'}
                    pressed={f.isFavorite}
                    label={f.isFavorite ? t('tresore.unfavorite') : t('tresore.favorite')}
                    onClick={() => void toggleFavorite(f)}
                  />
                  {searching ? (
                    <div className="vk-muted">
                      {t('tresore.browser_search_parent_in')} {parentOf(f.path)}
                    </div>
                  ) : null}
                </td>
                <td>{f.isDir ? '—' : formatBytes(f.size)}</td>
                <td>{f.createdAt ? new Date(f.createdAt).toLocaleDateString(locale) : '—'}</td>
                <td className="vk-entry-actions">
                  {f.isDir ? (
                    <IconButton icon="folder" label={t('tresore.browser_open')} onClick={() => openEntry(f)} />
                  ) : isPreviewableFile(f.path) ? (
                    <IconButton icon="eye" label={t('tresore.browser_preview')} onClick={() => openEntry(f)} />
                  ) : null}
                  {f.isDir ? null : <IconButton icon="download" label={t('tresore.browser_export')} onClick={() => void transfers.exportFiles([f.path])} />}
                  <IconButton icon="move" label={t('tresore.browser_move')} onClick={() => void openMoveCopy(f, 'move')} />
                  <IconButton icon="layers" label={t('tresore.browser_copy')} onClick={() => void openMoveCopy(f, 'copy')} />
                  <IconButton icon="pen" label={t('tresore.modal_rename_title')} onClick={() => setDialog({ kind: 'rename', entry: f, name: f.name })} />
                  <IconButton icon="info" label={t('tresore.browser_details')} onClick={() => setDetails(f)} />
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setDialog({ kind: 'delete', entry: f })} />
                </td>
              </tr>
              );
            })}
            {shown.length > limit ? (
              <tr ref={moreMarker} data-testid="render-more">
                <td colSpan={6} />
              </tr>
            ) : null}
          </tbody>
        </table>
      )}
      {transfers.status ? (
        <div className="vk-transfer-queue">
          <strong>{t(transfers.status.mode === 'upload' ? 'tresore.browser_import_queue' : 'tresore.browser_export_queue')}</strong>
          <ol>
            {transfers.queue.map((name, i) => (
              <li key={i} className={i < transfers.status!.done ? 'vk-done' : i === transfers.status!.done ? 'vk-current' : undefined}>
                {i < transfers.status!.done ? <s>{name}</s> : name}
              </li>
            ))}
          </ol>
        </div>
      ) : null}
      </div>

      <footer className="vk-statusbar">
        <span>
          {t('tresore.browser_status_folder')} {currentDir}
        </span>
        <span>
          {t('tresore.browser_status_files')} {filtered.length}
        </span>
        {selectedCount > 0 ? (
          <span>
            {t('tresore.browser_status_selection')} {selectedCount}
          </span>
        ) : null}
        {props.rescueProven ? <span>{t('tresore.rescue_in_backup')}</span> : null}
        {loading ? <span>{t('tresore.browser_loading')}</span> : null}
      </footer>

      {menu ? (
        <div
          className="vk-context-menu"
          role="menu"
          data-testid="context-menu"
          style={{ position: 'fixed', left: menu.x, top: menu.y, zIndex: 1000 }}
          onPointerDown={(e) => e.stopPropagation()}
        >
          {(() => {
            const f = menu.entry;
            const act = (fn: () => void) => () => {
              setMenu(null);
              fn();
            };
            return (
              <>
                {f.isDir ? (
                  <button type="button" role="menuitem" onClick={act(() => openEntry(f))}>
                    {t('tresore.browser_open')}
                  </button>
                ) : (
                  <>
                    {isPreviewableFile(f.path) ? (
                      <button type="button" role="menuitem" onClick={act(() => openEntry(f))}>
                        {t('tresore.browser_preview')}
                      </button>
                    ) : null}
                    <button type="button" role="menuitem" onClick={act(() => void transfers.exportFiles([f.path]))}>
                      {t('tresore.browser_export')}
                    </button>
                  </>
                )}
                <hr />
                <button type="button" role="menuitem" onClick={act(() => void toggleFavorite(f))}>
                  {f.isFavorite ? t('tresore.unfavorite') : t('tresore.favorite')}
                </button>
                <button type="button" role="menuitem" onClick={act(() => setDetails(f))}>
                  {t('tresore.browser_details')}
                </button>
                <button type="button" role="menuitem" onClick={act(() => void openMoveCopy(f, 'move'))}>
                  {t('tresore.browser_move')}
                </button>
                <button type="button" role="menuitem" onClick={act(() => void openMoveCopy(f, 'copy'))}>
                  {t('tresore.browser_copy')}
                </button>
                <button type="button" role="menuitem" onClick={act(() => setDialog({ kind: 'rename', entry: f, name: f.name }))}>
                  {t('tresore.modal_rename_title')}
                </button>
                <button type="button" role="menuitem" className="vk-danger" onClick={act(() => setDialog({ kind: 'delete', entry: f }))}>
                  {t('common.delete')}
                </button>
              </>
            );
          })()}
        </div>
      ) : null}

      <MediaSection shown={shown.map((f) => f.path)} selected={selected} currentDir={currentDir} />

      <Modal
        open={details !== null}
        onClose={() => setDetails(null)}
        icon="info"
        title={t('tresore.details_title')}
        footer={<ModalButton onClick={() => setDetails(null)}>{t('common.close')}</ModalButton>}
      >
        {details ? (
          <dl className="vk-details" data-testid="details">
            <dt>{t('tresore.details_name')}</dt>
            <dd>{details.name}</dd>
            <dt>{t('tresore.details_path')}</dt>
            <dd>{details.path}</dd>
            <dt>{t('tresore.details_type')}</dt>
            <dd>{detailsType(details, t('tresore.browser_folder'))}</dd>
            <dt>{t('tresore.details_size')}</dt>
            <dd>{details.isDir ? '—' : formatBytes(details.size)}</dd>
            <dt>{t('tresore.details_created')}</dt>
            <dd>{detailsDate(details.createdAt, locale)}</dd>
            <dt>{t('tresore.details_modified')}</dt>
            <dd>{detailsDate(details.modifiedAt, locale)}</dd>
            <dt>{t('tresore.details_favorite')}</dt>
            <dd>{details.isFavorite ? t('common.yes') : t('common.no')}</dd>
          </dl>
        ) : null}
      </Modal>

      <Modal
        open={moveCopy !== null}
        onClose={() => (busy ? undefined : setMoveCopy(null))}
        icon="move"
        title={moveCopy?.mode === 'copy' ? t('tresore.modal_copy_title') : t('tresore.modal_move_title')}
        subtitle={moveCopy?.entry.name}
        footer={
          <>
            <ModalButton disabled={busy} onClick={() => setMoveCopy(null)}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton primary disabled={busy} onClick={() => void confirmMoveCopy()}>
              {busy ? t('common.saving') : moveCopy?.mode === 'copy' ? t('tresore.modal_copy_confirm') : t('tresore.modal_move_confirm')}
            </ModalButton>
          </>
        }
      >
        {moveCopy ? (
          <div data-testid="move-copy-dialog">
            <nav className="vk-breadcrumbs">
              <button type="button" className="vk-link" onClick={() => void openMoveCopy(moveCopy.entry, moveCopy.mode, '/')}>
                {t('tresore.browser_root')}
              </button>
              {moveCopy.dir
                .split('/')
                .filter((x) => x)
                .map((seg, i, all) => (
                  <span key={i}>
                    {' › '}
                    <button type="button" className="vk-link" onClick={() => void openMoveCopy(moveCopy.entry, moveCopy.mode, `/${all.slice(0, i + 1).join('/')}`)}>
                      {seg}
                    </button>
                  </span>
                ))}
            </nav>
            {moveCopy.folders === null ? (
              <p className="vk-muted">{t('tresore.modal_target_loading')}</p>
            ) : moveCopy.folders.length === 0 ? (
              <p className="vk-muted">{t('tresore.modal_target_no_subfolders')}</p>
            ) : (
              <ul className="vk-folder-list">
                {moveCopy.folders.map((f) => (
                  <li key={f.path}>
                    <button type="button" className="vk-link" onClick={() => void openMoveCopy(moveCopy.entry, moveCopy.mode, f.path)}>
                      <Icon name="folder" color="gold" size={14} /> {f.name}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        ) : null}
      </Modal>

      <Modal
        open={dialog !== null}
        onClose={() => setDialog(null)}
        icon={dialog?.kind === 'delete' ? 'trash' : 'folder'}
        title={
          dialog?.kind === 'new_folder'
            ? t('tresore.modal_new_folder_title')
            : dialog?.kind === 'rename'
              ? t('tresore.modal_rename_title')
              : t('tresore.modal_delete_title')
        }
        footer={
          <>
            <ModalButton onClick={() => setDialog(null)}>{t('common.cancel')}</ModalButton>
            <ModalButton primary danger={dialog?.kind === 'delete'} disabled={busy} onClick={() => void runDialog()}>
              {dialog?.kind === 'delete' ? t('common.delete') : t('common.save')}
            </ModalButton>
          </>
        }
      >
        {dialog?.kind === 'delete' ? (
          <p>
            <strong>{dialog.entry.name}</strong> {t(dialog.entry.isDir ? 'tresore.modal_delete_folder_desc' : 'tresore.modal_delete_desc')}
          </p>
        ) : dialog ? (
          <input
            className="vk-input"
            autoFocus
            aria-label={dialog.kind === 'new_folder' ? t('tresore.modal_new_folder_placeholder') : t('tresore.modal_rename_title')}
            placeholder={t('tresore.modal_new_folder_placeholder')}
            value={dialog.name}
            onChange={(e) => setDialog({ ...dialog, name: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void runDialog();
            }}
          />
        ) : null}
      </Modal>
    </div>
  );
}
