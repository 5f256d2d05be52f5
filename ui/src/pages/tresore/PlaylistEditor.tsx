import { useEffect, useState } from 'react';
import { Modal, ModalButton } from '../../components/Modal';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { lastSegment } from './logic';
import { MediaPicker } from './MediaPicker';
import { type Playlist, PLAYLIST_NAME_MAX } from './playlists';

/** The playlist as edited: the old name stays when the new one is blank. */
export function editedPlaylist(p: Playlist, name: string, items: string[]): Playlist {
  return { ...p, name: name.trim() ? name.trim().slice(0, PLAYLIST_NAME_MAX) : p.name, items };
}

export function moveItem(items: readonly string[], index: number, by: -1 | 1): string[] {
  const to = index + by;
  if (to < 0 || to >= items.length) return [...items];
  const out = [...items];
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

/** Renames, reorders and changes the items of a playlist. */
export function PlaylistEditor({ playlist, currentDir, onClose, onSave }: { playlist: Playlist | null; currentDir: string; onClose: () => void; onSave: (p: Playlist) => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [items, setItems] = useState<string[]>([]);
  const [picking, setPicking] = useState(false);

  useEffect(() => {
    if (!playlist) return;
    setName(playlist.name);
    setItems([...playlist.items]);
  }, [playlist]);

  return (
    <>
      <Modal
        open={playlist !== null && !picking}
        onClose={onClose}
        icon="list"
        title={t('tresore.playlist_edit_title')}
        subtitle={t('tresore.playlist_edit_sub')}
        maxWidth={560}
        footer={
          <>
            <ModalButton onClick={onClose}>{t('common.cancel')}</ModalButton>
            <ModalButton primary onClick={() => playlist && onSave(editedPlaylist(playlist, name, items))}>
              {t('tresore.playlist_save')}
            </ModalButton>
          </>
        }
      >
        <label className="vk-field">
          <span>{t('tresore.playlist_name_label')}</span>
          <input className="vk-input" maxLength={PLAYLIST_NAME_MAX} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="vk-field">
          <span>{t('tresore.playlist_items_label')}</span>
          {items.length === 0 ? (
            <p className="vk-muted">{t('tresore.playlist_no_items')}</p>
          ) : (
            <ol data-testid="playlist-items">
              {items.map((p, i) => (
                <li key={`${p}-${i}`}>
                  {lastSegment(p)}
                  <IconButton icon="sort" label={t('tresore.playlist_move_up')} disabled={i === 0} onClick={() => setItems((x) => moveItem(x, i, -1))} />
                  <IconButton icon="sort" label={t('tresore.playlist_move_down')} disabled={i === items.length - 1} onClick={() => setItems((x) => moveItem(x, i, 1))} />
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setItems((x) => x.filter((_, k) => k !== i))} />
                </li>
              ))}
            </ol>
          )}
          <button type="button" className="vk-button" onClick={() => setPicking(true)}>
            {t('tresore.picker_open')}
          </button>
        </div>
      </Modal>
      <MediaPicker
        open={picking}
        initial={items}
        startDir={currentDir}
        onClose={() => setPicking(false)}
        onTake={(paths) => {
          setItems(paths);
          setPicking(false);
        }}
      />
    </>
  );
}
