import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import {
  closePreview,
  copySensitiveText,
  extractFromHiddenVault,
  getErrorMessage,
  isDesktopShell,
  listPreviewArchive,
  openDecodedAudioPreview,
  openPreview,
  openRemuxedVideoPreview,
  readPreviewText,
  renderPdfPreviewPage,
  writeToHiddenVault,
} from '../../api';
import { saveDialog } from '../../bridge';
import { Icon } from '../../components/Icon';
import { Markdown } from '../../components/Markdown';
import { toast } from '../../components/notices';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { FileIcon } from './FileIcon';
import { formatBytes } from './fileKinds';
import { canPlayMime } from './media';
import { AudioPlayer, VideoPlayer } from './MediaPlayers';
import { exportName } from './fileOps';
import {
  browserReturn,
  descriptorTokens,
  type PreviewDescriptor,
  previewAddresses,
  switchesToOriginal,
  toDescriptor,
  viewerKind,
  ZOOM_STEP,
  zoomBy,
} from './viewerLogic';

function release(d: PreviewDescriptor | null) {
  if (!d) return;
  for (const token of descriptorTokens(d)) closePreview(token).catch(() => undefined);
}

interface ArchiveListing {
  entries: { path: string; isDirectory: boolean; sizeBytes: number; isEncrypted: boolean }[];
  truncated: boolean;
  total: number;
}

function toArchive(raw: unknown): ArchiveListing {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const entries = Array.isArray(r.entries)
    ? r.entries
        .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof (e as Record<string, unknown>).path === 'string')
        .map((e) => ({ path: e.path as string, isDirectory: e.isDirectory === true, sizeBytes: typeof e.sizeBytes === 'number' ? e.sizeBytes : 0, isEncrypted: e.isEncrypted === true }))
    : [];
  return { entries, truncated: r.truncated === true, total: typeof r.entryCountTotal === 'number' ? r.entryCountTotal : entries.length };
}

/** One file of the open vault, shown inside the program. */
export function FileViewerPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { search } = useLocation();
  const params = new URLSearchParams(search);
  const path = params.get('path') ?? '';
  const dir = params.get('dir');
  const kind = viewerKind(path);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [edited, setEdited] = useState('');
  const [language, setLanguage] = useState('plaintext');
  const [displayUrl, setDisplayUrl] = useState<string | null>(null);
  const [pendingFullUrl, setPendingFullUrl] = useState<string | null>(null);
  const [descriptor, setDescriptor] = useState<PreviewDescriptor | null>(null);
  const [showingOriginal, setShowingOriginal] = useState(false);
  // The web view could not show the picture it was handed (a kind it cannot decode, or damaged).
  const [imageFailed, setImageFailed] = useState(false);
  // The original of a downscaled picture did not come (its token had expired, or its bytes had
  // left the preview cache): the rendition stays, and the original is not offered again.
  const [originalFailed, setOriginalFailed] = useState(false);
  const [archive, setArchive] = useState<ArchiveListing | null>(null);
  const [exporting, setExporting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [savedMark, setSavedMark] = useState(false);
  const [copiedMark, setCopiedMark] = useState(false);
  const [tab, setTab] = useState<'preview' | 'source'>('preview');
  const [zoom, setZoom] = useState(100);
  const [rotation, setRotation] = useState(0);
  const [pdfPage, setPdfPage] = useState(0);
  const pdfPages = useRef(new Map<number, string>());
  const [converted, setConverted] = useState<{ token: string; url: string } | null>(null);
  const [, setConverting] = useState(false);
  const [convertFailed, setConvertFailed] = useState(false);
  // The player could not play its stream (in full or through Media Source or its own address).
  const [streamFailed, setStreamFailed] = useState(false);
  const current = useRef(descriptor);
  current.current = descriptor;

  useEffect(() => {
    let stale = false;
    setError(null);
    setText(null);
    setLanguage('plaintext');
    setDisplayUrl(null);
    setPendingFullUrl(null);
    setDescriptor(null);
    setShowingOriginal(false);
    setImageFailed(false);
    setOriginalFailed(false);
    setArchive(null);
    setZoom(100);
    setRotation(0);
    setPdfPage(0);
    pdfPages.current = new Map();
    setLoading(true);
    const run = async () => {
      if (!isDesktopShell()) throw new Error('unavailable');
      if (kind === 'archive') {
        const listing = toArchive(await listPreviewArchive<unknown>(path));
        if (!stale) setArchive(listing);
        return;
      }
      if (kind === 'unknown') return;
      const d = toDescriptor(await openPreview<unknown>(path));
      if (stale) {
        release(d);
        return;
      }
      if (!d) throw new Error('no preview');
      setDescriptor(d);
      if (d.previewMode === 'text' || d.previewMode === 'code' || d.previewMode === 'markdown') {
        try {
          const answer = ((await readPreviewText<unknown>(d.token)) ?? {}) as { content?: unknown; language?: unknown };
          if (stale) return;
          const content = typeof answer.content === 'string' ? answer.content : null;
          setText(content);
          setEdited(content ?? '');
          setLanguage(typeof answer.language === 'string' && answer.language ? answer.language : d.language ?? 'plaintext');
        } catch {
          // shown as "could not be loaded"
        }
        return;
      }
      const { display, pending } = previewAddresses(d);
      setDisplayUrl(display);
      setPendingFullUrl(pending);
      if (d.previewMode === 'pdf') pdfPages.current.set(0, display);
    };
    run()
      .catch((e) => {
        if (stale) return;
        setError(!isDesktopShell() ? t('common.native_core_unavailable') : !path ? t('tresore_preview.error_no_path') : getErrorMessage(e, t('tresore_preview.error_load_file')));
      })
      .finally(() => {
        if (!stale) setLoading(false);
      });
    return () => {
      stale = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the path alone decides what is loaded
  }, [path]);

  // Tokens are released when the descriptor is replaced or the page is left.
  useEffect(() => () => release(descriptor), [descriptor]);

  // Audio or video the web view cannot play is converted by the back end.
  useEffect(() => {
    setConverted(null);
    setConvertFailed(false);
    setStreamFailed(false);
    setConverting(false);
    const d = descriptor;
    if (!d || !displayUrl || (d.previewMode !== 'audio' && d.previewMode !== 'video')) return;
    if (canPlayMime(d.previewMode, d.mimeType)) return;
    let alive = true;
    let token: string | null = null;
    setConverting(true);
    const convert = d.previewMode === 'audio' ? openDecodedAudioPreview : openRemuxedVideoPreview;
    convert<{ token?: unknown; streamUrl?: unknown }>(path)
      .then((answer) => {
        const tk = typeof answer?.token === 'string' ? answer.token : null;
        if (!alive) {
          if (tk) closePreview(tk).catch(() => undefined);
          return;
        }
        token = tk;
        if (typeof answer?.streamUrl !== 'string' || !tk) throw new Error('no stream');
        setConverted({ token: tk, url: answer.streamUrl });
      })
      .catch(() => {
        if (alive) setConvertFailed(true);
      })
      .finally(() => {
        if (alive) setConverting(false);
      });
    return () => {
      alive = false;
      if (token) closePreview(token).catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the descriptor decides; the path belongs to it
  }, [descriptor, displayUrl !== null]);

  const goBack = () => navigate(browserReturn(dir));

  const exportFile = async () => {
    if (exporting || !path) return;
    let target: string | null;
    try {
      target = await saveDialog({ title: t('tresore_preview.save_dialog_title'), defaultPath: exportName(path) });
    } catch {
      toast.error(t('tresore_preview.error_save_file'));
      return;
    }
    if (!target) return;
    setExporting(true);
    try {
      await extractFromHiddenVault(path, target);
      toast.success(t('tresore.file_exported'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('tresore_preview.error_save_file')));
    } finally {
      setExporting(false);
    }
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await writeToHiddenVault(path, edited);
      setText(edited);
      toast.success(t('tresore_preview.saved_to_vault'));
      setSavedMark(true);
      setTimeout(() => setSavedMark(false), 2000);
    } catch (e) {
      toast.error(getErrorMessage(e, t('tresore_preview.save_failed')));
    } finally {
      setSaving(false);
    }
  };

  const copy = async () => {
    try {
      await copySensitiveText(edited);
      setCopiedMark(true);
      setTimeout(() => setCopiedMark(false), 2000);
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const showOriginal = useCallback(() => {
    const d = current.current;
    if (!d?.fullStreamUrl) return;
    setDisplayUrl(d.fullStreamUrl);
    setPendingFullUrl(null);
    setShowingOriginal(true);
  }, []);

  const changeZoom = (by: number) => {
    const next = zoomBy(zoom, by);
    setZoom(next);
    if (!originalFailed && switchesToOriginal(next, descriptor, showingOriginal)) showOriginal();
  };

  // A picture that does not load: the original falls back to the rendition shown before it; any
  // other picture cannot be shown here.
  const imageError = () => {
    const d = current.current;
    if (showingOriginal && d) {
      const { display, pending } = previewAddresses(d);
      setDisplayUrl(pending ?? display);
      setPendingFullUrl(null);
      setShowingOriginal(false);
      setOriginalFailed(true);
      toast.error(t('tresore_preview.error_load_file'));
      return;
    }
    setImageFailed(true);
  };

  const goToPage = async (page: number) => {
    const d = descriptor;
    if (!d) return;
    const known = pdfPages.current.get(page);
    setPdfPage(page);
    if (known) {
      setDisplayUrl(known);
      return;
    }
    setDisplayUrl(null);
    try {
      const answer = ((await renderPdfPreviewPage<unknown>(d.token, page)) ?? {}) as { streamUrl?: unknown };
      if (typeof answer.streamUrl === 'string') {
        pdfPages.current.set(page, answer.streamUrl);
        setDisplayUrl(answer.streamUrl);
      }
    } catch (e) {
      toast.error(getErrorMessage(e, t('tresore_preview.error_load_file')));
    }
  };

  const name = path.split('/').pop() || t('tresore_preview.unknown_filename');
  const mode = descriptor?.previewMode ?? kind;
  const editable = descriptor?.editable === true;

  const unavailable = (textKey: string, testId = 'preview-unavailable', icon = 'text') => (
    <div className="vk-empty" data-testid={testId}>
      <Icon name={icon} color="slate" size={40} />
      <h2>{t('tresore_preview.unsupported_heading')}</h2>
      <p>{t(textKey)}</p>
      <p className="vk-muted">{name}</p>
    </div>
  );

  const editor = (
    <textarea className="vk-input vk-mono vk-text-editor" spellCheck={false} readOnly={!editable} value={edited} onChange={(e) => setEdited(e.target.value)} data-testid="text-editor" />
  );
  const saveButton = editable ? (
    <button type="button" className="vk-button" disabled={saving} onClick={() => void save()}>
      {saving ? t('common.saving') : savedMark ? t('tresore_preview.saved') : t('common.save')}
    </button>
  ) : null;

  let body: React.ReactNode;
  if (loading) body = <div className="vk-spinner" role="status" />;
  else if (error)
    body = (
      <div className="vk-empty" role="alert">
        <Icon name="alert" color="rose" size={32} />
        <p>{error}</p>
      </div>
    );
  else if (kind === 'archive' && archive)
    body = (
      <div data-testid="archive-listing">
        <p className="vk-muted">
          {t('tresore_preview.archive_summary', {
            files: archive.entries.filter((e) => !e.isDirectory).length,
            folders: archive.entries.filter((e) => e.isDirectory).length,
            size: formatBytes(archive.entries.reduce((n, e) => n + e.sizeBytes, 0)),
          })}
        </p>
        <p className="vk-muted">{t('tresore_preview.archive_readonly_hint')}</p>
        {archive.entries.length === 0 ? (
          <p>{t('tresore_preview.archive_empty')}</p>
        ) : (
          <table className="vk-table">
            <thead>
              <tr>
                <th>{t('tresore_preview.archive_col_name')}</th>
                <th>{t('tresore_preview.archive_col_size')}</th>
              </tr>
            </thead>
            <tbody>
              {archive.entries.map((e, i) => (
                <tr key={i}>
                  <td>
                    {e.isDirectory ? <Icon name="folder" color="gold" size={14} /> : <FileIcon path={e.path} size={14} />} {e.path}
                    {e.isEncrypted ? <span className="vk-badge">{t('tresore_preview.archive_encrypted')}</span> : null}
                  </td>
                  <td>{e.isDirectory ? '—' : formatBytes(e.sizeBytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {archive.truncated ? <p className="vk-muted">{t('tresore_preview.archive_truncated', { total: archive.total })}</p> : null}
      </div>
    );
  else if ((mode === 'text' || mode === 'code') && text !== null)
    body = (
      <div className="vk-text-view">
        <div className="vk-toolbar">
          <span className="vk-badge">{language}</span>
          <button type="button" className="vk-button" onClick={() => void copy()}>
            {copiedMark ? t('common.copied') : t('common.copy')}
          </button>
          {saveButton}
        </div>
        {editor}
      </div>
    );
  else if (mode === 'markdown' && text !== null)
    body = (
      <div className="vk-markdown-view">
        <div className="vk-toolbar" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'preview'} className="vk-chip" onClick={() => setTab('preview')}>
            {t('tresore_preview.tab_preview')}
          </button>
          <button type="button" role="tab" aria-selected={tab === 'source'} className="vk-chip" onClick={() => setTab('source')}>
            {t('tresore_preview.tab_source')}
          </button>
          {tab === 'source' ? saveButton : null}
        </div>
        {tab === 'preview' ? <Markdown text={editable ? edited : text} /> : editor}
      </div>
    );
  else if ((mode === 'text' || mode === 'code' || mode === 'markdown') && text === null) body = unavailable('tresore_preview.unsupported_text_failed');
  else if (mode === 'image' && imageFailed) body = unavailable('tresore_preview.image_unavailable', 'image-unavailable', 'image');
  else if (mode === 'image' && displayUrl && descriptor) {
    const w = descriptor.width ?? descriptor.previewWidth ?? 1024;
    const h = descriptor.height ?? descriptor.previewHeight ?? 1024;
    body = (
      <div className="vk-image-view">
        <div className="vk-toolbar">
          <IconButton icon="minimize" label={t('common.zoom_out')} onClick={() => changeZoom(-ZOOM_STEP)} />
          <span data-testid="zoom">{zoom}%</span>
          <IconButton icon="maximize" label={t('common.zoom_in')} onClick={() => changeZoom(ZOOM_STEP)} />
          <IconButton icon="refresh" label={t('common.rotate')} onClick={() => setRotation((r) => (r + 90) % 360)} />
          <button type="button" className="vk-button" onClick={() => { setZoom(100); setRotation(0); }}>
            {t('common.reset_view')}
          </button>
          {descriptor.previewWidth && descriptor.previewHeight ? (
            <span className="vk-muted">
              {t('tresore_preview.preview_dimensions', { previewWidth: descriptor.previewWidth, previewHeight: descriptor.previewHeight })}
              {descriptor.width && descriptor.height ? ` ${t('tresore_preview.original_dimensions', { width: descriptor.width, height: descriptor.height })}` : ''}
            </span>
          ) : null}
          {descriptor.isDownscaled ? <span className="vk-badge">{t('tresore_preview.downscaled')}</span> : null}
          {descriptor.isDownscaled && descriptor.fullStreamUrl && !showingOriginal && !originalFailed ? (
            <button type="button" className="vk-button" onClick={showOriginal}>
              {t('tresore_preview.show_original')}
            </button>
          ) : null}
          {showingOriginal ? <span className="vk-badge">{t('tresore_preview.original_view')}</span> : null}
        </div>
        <div className="vk-image-stage">
          <img
            src={displayUrl}
            alt={name}
            data-testid="viewer-image"
            width={(w * zoom) / 100}
            height={(h * zoom) / 100}
            style={{ transform: `rotate(${rotation}deg)` }}
            onError={imageError}
            onLoad={() => {
              if (!showingOriginal && pendingFullUrl && pendingFullUrl !== displayUrl) {
                setDisplayUrl(pendingFullUrl);
                setPendingFullUrl(null);
              }
            }}
          />
        </div>
      </div>
    );
  } else if (mode === 'pdf' && descriptor) {
    const pages = descriptor.pageCount ?? 1;
    body = (
      <div className="vk-pdf-view">
        <p className="vk-muted">{t('tresore_preview.pdf_preview', { filename: name })}</p>
        {pages > 1 ? (
          <div className="vk-toolbar">
            <button type="button" className="vk-button" disabled={pdfPage === 0} onClick={() => void goToPage(pdfPage - 1)}>
              {t('tresore_preview.pdf_prev_page')}
            </button>
            <span data-testid="pdf-page">{t('tresore_preview.pdf_page_of', { current: pdfPage + 1, total: pages })}</span>
            <button type="button" className="vk-button" disabled={pdfPage >= pages - 1} onClick={() => void goToPage(pdfPage + 1)}>
              {t('tresore_preview.pdf_next_page')}
            </button>
          </div>
        ) : null}
        {displayUrl ? <img src={displayUrl} alt={name} data-testid="pdf-image" /> : <p className="vk-muted">{t('tresore_preview.pdf_page_loading')}</p>}
      </div>
    );
  } else if ((mode === 'audio' || mode === 'video') && displayUrl && descriptor) {
    const playable = canPlayMime(mode, descriptor.mimeType);
    const failed = () => setStreamFailed(true);
    if (playable && !streamFailed)
      body =
        mode === 'audio' ? (
          <AudioPlayer url={displayUrl} mime={descriptor.mimeType} name={name} onUnplayable={failed} />
        ) : (
          <VideoPlayer url={displayUrl} mime={descriptor.mimeType} onUnplayable={failed} />
        );
    else if (converted && !streamFailed)
      body = (
        <div>
          <p className="vk-muted">{t(mode === 'audio' ? 'tresore_preview.audio_converted_hint' : 'tresore_preview.video_remuxed_hint')}</p>
          {mode === 'audio' ? <AudioPlayer url={converted.url} name={name} onUnplayable={failed} /> : <VideoPlayer url={converted.url} onUnplayable={failed} />}
        </div>
      );
    else if (convertFailed || streamFailed)
      body = (
        <div className="vk-empty" data-testid="playback-unsupported">
          <Icon name={mode} color="slate" size={40} />
          <h2>{t('tresore_preview.playback_unsupported_heading')}</h2>
          <p>{t(mode === 'audio' ? 'tresore_preview.playback_unsupported_audio' : 'tresore_preview.playback_unsupported_video')}</p>
          <p className="vk-muted">{name}</p>
        </div>
      );
    else
      body = (
        <div className="vk-empty" role="status">
          <div className="vk-spinner" />
          <p>{t(mode === 'audio' ? 'tresore_preview.audio_converting' : 'tresore_preview.video_remuxing')}</p>
        </div>
      );
  } else body = unavailable('tresore_preview.unsupported_no_preview');

  return (
    <main className="vk-page vk-file-viewer">
      <header className="vk-page-head">
        <IconButton icon="backspace" label={t('common.go_back')} onClick={goBack} />
        <FileIcon path={path} size={22} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{name}</h1>
          <p className="vk-muted vk-mono">{path}</p>
        </div>
        <button type="button" className="vk-button" disabled={exporting || !path} onClick={() => void exportFile()}>
          <Icon name="download" color="em" size={14} />
          {exporting ? t('tresore_preview.downloading') : t('tresore_preview.download')}
        </button>
      </header>
      {body}
    </main>
  );
}
