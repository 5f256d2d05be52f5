// The file viewer's rules that need no rendering.
import { getPreviewStreamUrl } from '../../api';
import { extensionOf } from './fileKinds';

export type ViewerKind = 'image' | 'audio' | 'video' | 'text' | 'code' | 'markdown' | 'pdf' | 'archive' | 'unknown';

const words = (s: string) => new Set(s.split(' '));
const KINDS: [ViewerKind, Set<string>][] = [
  ['image', words('png jpg jpeg gif webp bmp svg tiff tif ico')],
  ['audio', words('mp3 wav ogg flac m4a')],
  ['video', words('webm mp4 m4v mov mkv')],
  ['text', words('txt log ini cfg conf env properties csv tsv srt vtt')],
  [
    'code',
    words(
      'js ts tsx jsx py rs go java c cpp h css html json xml yaml yml sh sql toml rb php swift kt kts lua pl ps1 bat cmd tex r scala dart zig vue svelte gradle cs cc cxx hpp hh diff patch',
    ),
  ],
  ['markdown', words('md markdown')],
  ['pdf', words('pdf')],
  ['archive', words('zip')],
];

export function viewerKind(path: string): ViewerKind {
  const ext = extensionOf(path);
  for (const [kind, set] of KINDS) if (set.has(ext)) return kind;
  return 'unknown';
}

export interface PreviewDescriptor {
  token: string;
  fullToken?: string;
  thumbnailToken?: string;
  previewMode: string;
  mimeType?: string;
  editable?: boolean;
  language?: string;
  inlineDataUrl?: string;
  streamUrl?: string;
  fullStreamUrl?: string;
  thumbnailStreamUrl?: string;
  width?: number;
  height?: number;
  previewWidth?: number;
  previewHeight?: number;
  isDownscaled?: boolean;
  pageCount?: number;
}

export function toDescriptor(raw: unknown): PreviewDescriptor | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.token !== 'string') return null;
  const text = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : undefined);
  return {
    token: r.token,
    fullToken: text(r.fullToken),
    thumbnailToken: text(r.thumbnailToken),
    previewMode: text(r.previewMode) ?? 'unknown',
    mimeType: text(r.mimeType),
    editable: r.editable === true,
    language: text(r.language),
    inlineDataUrl: text(r.inlineDataUrl),
    streamUrl: text(r.streamUrl),
    fullStreamUrl: text(r.fullStreamUrl),
    thumbnailStreamUrl: text(r.thumbnailStreamUrl),
    width: num(r.width),
    height: num(r.height),
    previewWidth: num(r.previewWidth),
    previewHeight: num(r.previewHeight),
    isDownscaled: r.isDownscaled === true,
    pageCount: num(r.pdfPageCount) ?? num(r.pageCount),
  };
}

/** Every token a descriptor holds, for releasing. */
export function descriptorTokens(d: PreviewDescriptor): string[] {
  return [...new Set([d.token, d.fullToken, d.thumbnailToken].filter((x): x is string => !!x))];
}

/** The main address of a preview, and the thumbnail to show first for pictures. */
export function previewAddresses(d: PreviewDescriptor): { display: string; pending: string | null } {
  const main = d.inlineDataUrl ?? d.streamUrl ?? getPreviewStreamUrl(d.token);
  if (d.previewMode === 'image' && d.thumbnailStreamUrl && d.thumbnailStreamUrl !== main) return { display: d.thumbnailStreamUrl, pending: main };
  return { display: main, pending: null };
}

export const ZOOM_MIN = 25;
export const ZOOM_MAX = 400;
export const ZOOM_STEP = 25;
/** From this zoom on, a downscaled picture switches to its original. */
export const ORIGINAL_ZOOM = 250;

export function zoomBy(zoom: number, by: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom + by));
}

/** Whether a zoom change switches to the original stream (once). */
export function switchesToOriginal(zoom: number, d: PreviewDescriptor | null, showingOriginal: boolean): boolean {
  return zoom >= ORIGINAL_ZOOM && !showingOriginal && !!d?.isDownscaled && !!d.fullStreamUrl;
}

/** Minutes, ":" and two-digit seconds. */
export function clockText(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The address the viewer returns to. */
export function browserReturn(dir: string | null): string {
  return `/dashboard/tresore?resume=1&dir=${encodeURIComponent(dir || '/')}`;
}
