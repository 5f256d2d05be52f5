import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  createHiddenVaultDir,
  deleteHiddenVaultPathRecursive,
  getHiddenVaultSessionState,
  isDesktopShell,
  listHiddenVaultFiles,
  renameHiddenVaultPath,
} from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { FileIcon } from './FileIcon';
import { renameTarget, writeFailureMessage } from './fileOps';
import { formatBytes, isPreviewableFile } from './fileKinds';
import { joinPath, type OpenInfo, parentDir, sortListing, toOpenInfo, toVaultFiles, type VaultFile } from './logic';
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

type Dialog = { kind: 'new_folder'; name: string } | { kind: 'rename'; entry: VaultFile; name: string } | { kind: 'delete'; entry: VaultFile } | null;

/** The files of the open vault, one folder at a time. */
export function VaultFileBrowser(props: VaultFileBrowserProps) {
  const { t, locale } = useTranslation();
  const navigate = useNavigate();
  const { currentDir, setCurrentDir, files, setFiles, skipAutoload, mergeOpenInfo } = props;
  const [loading, setLoading] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [busy, setBusy] = useState(false);
  const loadSeq = useRef(0);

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

  useEffect(() => {
    const skip = skipAutoload.current;
    skipAutoload.current = null;
    if (skip === currentDir) return;
    void load();
  }, [currentDir, load, skipAutoload]);

  const shown = useMemo(() => sortListing(files, locale), [files, locale]);

  const openEntry = (entry: VaultFile) => {
    if (entry.isDir) setCurrentDir(entry.path);
    else navigate(`/dashboard/tresore/preview?path=${encodeURIComponent(entry.path)}&dir=${encodeURIComponent(currentDir)}`);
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

      {shown.length === 0 && !loading ? (
        <div className="vk-empty">
          <p>{t('tresore.browser_empty_title')}</p>
          <p className="vk-muted">{t('tresore.browser_empty_desc')}</p>
        </div>
      ) : (
        <table className="vk-table vk-vault-table">
          <thead>
            <tr>
              <th />
              <th>{t('tresore.browser_sort_name')}</th>
              <th>{t('tresore.browser_sort_size')}</th>
              <th>{t('tresore.browser_sort_date')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((f) => (
              <tr key={f.path} data-testid={`vault-entry-${f.path}`} onDoubleClick={() => openEntry(f)}>
                <td>{f.isDir ? <Icon name="folder" color="gold" size={16} /> : <FileIcon path={f.path} />}</td>
                <td className="vk-vault-name">
                  {f.name}
                  {f.isFavorite ? <Icon name="star" color="gold" size={12} /> : null}
                </td>
                <td>{f.isDir ? '—' : formatBytes(f.size)}</td>
                <td>{f.createdAt ? new Date(f.createdAt).toLocaleDateString(locale) : '—'}</td>
                <td className="vk-entry-actions">
                  {f.isDir ? (
                    <IconButton icon="folder" label={t('tresore.browser_open')} onClick={() => openEntry(f)} />
                  ) : isPreviewableFile(f.path) ? (
                    <IconButton icon="eye" label={t('tresore.browser_preview')} onClick={() => openEntry(f)} />
                  ) : null}
                  <IconButton icon="pen" label={t('tresore.modal_rename_title')} onClick={() => setDialog({ kind: 'rename', entry: f, name: f.name })} />
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setDialog({ kind: 'delete', entry: f })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <footer className="vk-statusbar">
        <span>
          {t('tresore.browser_status_folder')} {currentDir}
        </span>
        <span>
          {t('tresore.browser_status_files')} {files.length}
        </span>
        {props.rescueProven ? <span>{t('tresore.rescue_in_backup')}</span> : null}
        {loading ? <span>{t('tresore.browser_loading')}</span> : null}
      </footer>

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
