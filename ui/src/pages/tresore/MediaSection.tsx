import { useEffect, useRef, useState } from 'react';
import { getMediaIntroAck, isDesktopShell, loadVaultPlaylists, saveVaultPlaylists, setMediaIntroAck } from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { MediaPicker } from './MediaPicker';
import { MediaSlideshow, type SlideshowRequest } from './MediaSlideshow';
import { PlaylistEditor } from './PlaylistEditor';
import {
  appendCandidates,
  newPlaylist,
  parsePlaylistsFile,
  type Playlist,
  PLAYLIST_NAME_MAX,
  playlistCandidates,
  playlistLoops,
  playlistsFileText,
  SLIDESHOW_MIN_IMAGES,
  slideshowImages,
} from './playlists';

function uuid(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/** Slideshow, playlists and the one-time media introduction of the file browser. */
export function MediaSection({ shown, selected, currentDir }: { shown: string[]; selected: string[]; currentDir: string }) {
  const { t } = useTranslation();
  const [playlists, setPlaylists] = useState<Playlist[]>([]);
  const [loading, setLoading] = useState(false);
  const loaded = useRef(false);
  const readFailed = useRef(false);
  const [tabOpen, setTabOpen] = useState(false);
  const [slideshow, setSlideshow] = useState<SlideshowRequest | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [newName, setNewName] = useState('');
  const [introOpen, setIntroOpen] = useState(false);
  const [pick, setPick] = useState<string[] | null>(null);
  const [picking, setPicking] = useState(false);
  const [editing, setEditing] = useState<Playlist | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    getMediaIntroAck<unknown>()
      .then((v) => setIntroOpen(v !== '1'))
      .catch(() => setIntroOpen(true));
  }, []);

  const ensureLoaded = async () => {
    if (loaded.current) return;
    loaded.current = true;
    setLoading(true);
    try {
      setPlaylists(parsePlaylistsFile(await loadVaultPlaylists<unknown>()));
      readFailed.current = false;
    } catch {
      // The file could not be read: none are shown, the next opening reads again, and nothing is
      // written over the file meanwhile.
      setPlaylists([]);
      readFailed.current = true;
      loaded.current = false;
    } finally {
      setLoading(false);
    }
  };

  // The whole list is written on every change. A refused write is reported; the page keeps its
  // copy so that the user can try again. After a failed read the page's list is not the file's,
  // so it is not written over the file.
  const store = (next: Playlist[]) => {
    setPlaylists(next);
    if (readFailed.current) {
      toast.error(t('common.error_update'));
      return;
    }
    saveVaultPlaylists(playlistsFileText(next)).catch(() => toast.error(t('common.error_update')));
  };

  const images = slideshowImages(shown);
  const candidates = playlistCandidates(shown, selected, pick);
  const fromSelection = pick === null && selected.length > 0;
  const closeAdd = () => {
    setAddOpen(false);
    setPick(null);
  };

  const create = () => {
    const name = newName.trim();
    // Until the file is read, the page's list is not the file's: a new list waits for it.
    if (!name || candidates.length === 0 || loading) return;
    store([...playlists, newPlaylist(name, candidates, new Date(), uuid())]);
    closeAdd();
  };

  const play = (p: Playlist) => setSlideshow({ paths: p.items, title: p.name, defaultLoop: playlistLoops(p.items) });

  return (
    <div className="vk-media-section">
      <div className="vk-button-row">
        <button
          type="button"
          className="vk-button"
          disabled={images.length < SLIDESHOW_MIN_IMAGES}
          onClick={() => setSlideshow({ paths: images, title: null, defaultLoop: true })}
        >
          {`${t('tresore.slideshow_start')} (${images.length})`}
        </button>
        <button
          type="button"
          className="vk-button"
          onClick={() => {
            void ensureLoaded();
            setNewName('');
            setAddOpen(true);
          }}
        >
          {t('tresore.playlist_add')}
        </button>
        <button
          type="button"
          className="vk-chip"
          aria-pressed={tabOpen}
          onClick={() => {
            void ensureLoaded();
            setTabOpen((v) => !v);
          }}
        >
          {t('tresore.playlist_tab')}
        </button>
      </div>

      {tabOpen ? (
        <section className="vk-playlists" data-testid="playlists">
          {loading ? (
            <div className="vk-spinner" role="status" />
          ) : playlists.length === 0 ? (
            <p className="vk-muted">{t('tresore.playlist_empty')}</p>
          ) : (
            <ul>
              {playlists.map((p) => (
                <li key={p.id}>
                  <span>{p.name}</span> <span className="vk-muted">{t('tresore.playlist_item_count', { count: p.items.length })}</span>
                  <button type="button" className="vk-button" disabled={p.items.length === 0} onClick={() => play(p)}>
                    {t('tresore.playlist_play')}
                  </button>
                  <button type="button" className="vk-button" onClick={() => setEditing(p)}>
                    {t('tresore.playlist_edit')}
                  </button>
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => store(playlists.filter((x) => x.id !== p.id))} />
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : null}

      <Modal
        open={addOpen && !picking}
        onClose={closeAdd}
        icon="list"
        title={t('tresore.playlist_add')}
        subtitle={fromSelection ? t('tresore.playlist_add_sub_selected') : t('tresore.playlist_add_sub')}
        maxWidth={560}
        footer={<ModalButton onClick={closeAdd}>{t('common.close')}</ModalButton>}
      >
        <p className="vk-muted">
          {t('tresore.picker_selected', { count: candidates.length })}{' '}
          <button type="button" className="vk-link" onClick={() => setPicking(true)}>
            {t('tresore.picker_open')}
          </button>
        </p>
        {playlists.length > 0 ? (
          <section>
            <h3>{t('tresore.playlist_add_existing')}</h3>
            <ul>
              {playlists.map((p) => (
                <li key={p.id}>
                  {p.name} <span className="vk-muted">{t('tresore.playlist_item_count', { count: p.items.length })}</span>
                  <button
                    type="button"
                    className="vk-button"
                    disabled={candidates.length === 0}
                    onClick={() => store(playlists.map((x) => (x.id === p.id ? { ...x, items: appendCandidates(x.items, candidates) } : x)))}
                  >
                    {t('tresore.playlist_add_short')}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        <section>
          <h3>{t('tresore.playlist_new')}</h3>
          <div className="vk-field-row">
            <input
              className="vk-input"
              maxLength={PLAYLIST_NAME_MAX}
              placeholder={t('tresore.playlist_name_placeholder')}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') create();
              }}
            />
            <button type="button" className="vk-button vk-button--primary" disabled={!newName.trim() || candidates.length === 0 || loading} onClick={create}>
              {t('tresore.playlist_create')}
            </button>
          </div>
          <small className="vk-muted">
            {candidates.length === 0
              ? t('tresore.playlist_no_media')
              : fromSelection
                ? t('tresore.playlist_will_add_selected', { count: candidates.length })
                : t('tresore.playlist_will_add', { count: candidates.length })}
          </small>
        </section>
      </Modal>

      <Modal
        open={introOpen}
        onClose={() => setIntroOpen(false)}
        icon="video"
        title={t('tresore.media_intro_title')}
        subtitle={t('tresore.media_intro_subtitle')}
        maxWidth={560}
        footer={
          <>
            <ModalButton onClick={() => setIntroOpen(false)}>{t('tresore.media_intro_remind')}</ModalButton>
            <ModalButton
              primary
              onClick={() => {
                setIntroOpen(false);
                setMediaIntroAck('1').catch(() => undefined);
              }}
            >
              {t('tresore.media_intro_ack')}
            </ModalButton>
          </>
        }
      >
        {(['fs', 'loop', 'slideshow', 'playlist'] as const).map((k) => (
          <div key={k} className="vk-intro-point">
            <Icon name={k === 'fs' ? 'maximize' : k === 'loop' ? 'loop' : k === 'slideshow' ? 'image' : 'list'} color="em" size={16} />
            <div>
              <strong>{t(`tresore.media_intro_${k}_title`)}</strong>
              <p className="vk-muted">{t(`tresore.media_intro_${k}_body`)}</p>
            </div>
          </div>
        ))}
      </Modal>

      <MediaPicker
        open={picking}
        initial={candidates}
        startDir={currentDir}
        onClose={() => setPicking(false)}
        onTake={(paths) => {
          setPick(paths);
          setPicking(false);
        }}
      />
      <PlaylistEditor
        playlist={editing}
        currentDir={currentDir}
        onClose={() => setEditing(null)}
        onSave={(edited) => {
          store(playlists.map((x) => (x.id === edited.id ? edited : x)));
          setEditing(null);
        }}
      />

      {slideshow ? <MediaSlideshow request={slideshow} onClose={() => setSlideshow(null)} /> : null}
    </div>
  );
}
