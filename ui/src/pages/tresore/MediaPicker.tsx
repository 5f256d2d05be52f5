import { useEffect, useState } from 'react';
import { listHiddenVaultFiles, searchHiddenVault } from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { parentOf } from './browserLogic';
import { isPlayableMedia, isVideoFile } from './fileKinds';
import { lastSegment, parentDir, toVaultFiles, type VaultFile } from './logic';

/** Wait after the last keystroke before the whole vault is searched. */
export const PICKER_SEARCH_DELAY_MS = 200;

/** Ticks a path on (appended) or off. */
export function toggleTicked(ticked: readonly string[], path: string): string[] {
  return ticked.includes(path) ? ticked.filter((p) => p !== path) : [...ticked, path];
}

/** "Select all here": ticks the listed media not yet ticked, in order, or unticks all when all are. */
export function tickAll(ticked: readonly string[], listed: readonly string[]): string[] {
  if (listed.length > 0 && listed.every((p) => ticked.includes(p))) return ticked.filter((p) => !listed.includes(p));
  return [...ticked, ...listed.filter((p) => !ticked.includes(p))];
}

/** Chooses pictures and videos from the whole vault. */
export function MediaPicker({ open, initial, startDir, onClose, onTake }: { open: boolean; initial: string[]; startDir: string; onClose: () => void; onTake: (paths: string[]) => void }) {
  const { t } = useTranslation();
  const [ticked, setTicked] = useState<string[]>([]);
  const [dir, setDir] = useState('/');
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<VaultFile[]>([]);
  const [hits, setHits] = useState<VaultFile[]>([]);

  useEffect(() => {
    if (!open) return;
    setTicked([...initial]);
    setDir(startDir || '/');
    setQuery('');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- each opening starts from what the opener gives then
  }, [open]);

  useEffect(() => {
    if (!open || query.trim()) return;
    let stale = false;
    listHiddenVaultFiles<unknown>(dir === '/' ? undefined : dir)
      .then((raw) => !stale && setEntries(toVaultFiles(raw)))
      .catch(() => !stale && setEntries([]));
    return () => {
      stale = true;
    };
  }, [open, dir, query]);

  useEffect(() => {
    const q = query.trim();
    if (!open || !q) return;
    let stale = false;
    const id = setTimeout(() => {
      void searchHiddenVault<{ results?: unknown }>(q)
        .then((a) => toVaultFiles(a?.results).filter((f) => !f.isDir && isPlayableMedia(f.path)))
        .catch(() => [] as VaultFile[])
        .then((r) => !stale && setHits(r));
    }, PICKER_SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(id);
    };
  }, [open, query]);

  const searching = query.trim() !== '';
  const folders = searching ? [] : entries.filter((f) => f.isDir);
  const media = (searching ? hits : entries.filter((f) => !f.isDir && isPlayableMedia(f.path))).map((f) => f.path);
  const segments = dir.split('/').filter((s) => s);

  return (
    <Modal
      open={open}
      onClose={onClose}
      icon="image"
      title={t('tresore.picker_title')}
      subtitle={t('tresore.picker_sub')}
      maxWidth={640}
      footer={
        <>
          <span className="vk-muted">{t('tresore.picker_selected', { count: ticked.length })}</span>
          <ModalButton onClick={onClose}>{t('common.cancel')}</ModalButton>
          <ModalButton primary onClick={() => onTake(ticked)}>
            {t('tresore.picker_confirm', { count: ticked.length })}
          </ModalButton>
        </>
      }
    >
      <div className="vk-toolbar">
        <input className="vk-input" placeholder={t('tresore.picker_search')} aria-label={t('tresore.picker_search')} value={query} onChange={(e) => setQuery(e.target.value)} />
        {query ? <IconButton icon="x" label={t('common.clear_search')} onClick={() => setQuery('')} /> : null}
      </div>
      {!searching ? (
        <nav className="vk-breadcrumbs">
          <button type="button" className="vk-link" onClick={() => setDir('/')}>
            {t('tresore.picker_root')}
          </button>
          {segments.map((seg, i) => (
            <span key={i}>
              {' › '}
              <button type="button" className="vk-link" onClick={() => setDir(`/${segments.slice(0, i + 1).join('/')}`)}>
                {seg}
              </button>
            </span>
          ))}
          {dir !== '/' ? (
            <button type="button" className="vk-link" onClick={() => setDir(parentDir(dir))}>
              {t('tresore.picker_up')}
            </button>
          ) : null}
        </nav>
      ) : null}
      {media.length > 0 ? (
        <label className="vk-check-row">
          <input type="checkbox" checked={media.every((p) => ticked.includes(p))} onChange={() => setTicked((tk) => tickAll(tk, media))} />
          {t('tresore.picker_all_here', { count: media.length })}
        </label>
      ) : null}
      <ul className="vk-picker-list" data-testid="media-picker">
        {folders.map((f) => (
          <li key={f.path}>
            <button type="button" className="vk-link" onClick={() => setDir(f.path)}>
              <Icon name="folder" color="gold" size={14} /> {f.name}
            </button>
          </li>
        ))}
        {media.map((p) => (
          <li key={p}>
            <label className="vk-check-row">
              <input type="checkbox" checked={ticked.includes(p)} onChange={() => setTicked((tk) => toggleTicked(tk, p))} />
              <Icon name={isVideoFile(p) ? 'video' : 'image'} color={isVideoFile(p) ? 'pink' : 'sky'} size={14} /> {lastSegment(p)}
              {searching ? (
                <span className="vk-muted">
                  {' '}
                  {t('tresore.browser_search_parent_in')} {parentOf(p) === '/' ? t('tresore.picker_root') : parentOf(p)}
                </span>
              ) : null}
            </label>
          </li>
        ))}
      </ul>
      {media.length === 0 && folders.length === 0 ? <p className="vk-muted">{searching ? t('tresore.picker_no_hits') : t('tresore.picker_none')}</p> : null}
    </Modal>
  );
}
