// How a file of a hidden vault is shown, decided from its name alone.
import type { IconColor } from '../../components/Icon';

/** The text after the last "." in lower case; a name without a dot gives the whole name. */
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
}

const words = (s: string) => new Set(s.split(' '));

const IMAGE = words('png jpg jpeg gif webp bmp tiff tif ico');
const VIDEO = words('mp4 webm mov m4v');
export const PREVIEWABLE_EXTENSIONS = words(
  'txt log ini cfg conf env properties csv tsv srt vtt md markdown json toml yaml yml xml js jsx ts tsx py rs go java c cpp cc cxx h hpp hh cs css html sh sql rb php swift kt kts lua pl ps1 bat cmd tex r scala dart zig vue svelte gradle diff patch png jpg jpeg gif webp bmp svg tiff tif ico mp3 wav ogg flac m4a webm mp4 m4v mov mkv pdf zip',
);

const KINDS: [Set<string>, string, IconColor][] = [
  [words('png jpg jpeg gif webp bmp svg tiff tif ico'), 'image', 'sky'],
  [words('mp4 webm mkv avi mov'), 'video', 'pink'],
  [words('mp3 wav ogg flac aac m4a'), 'audio', 'amber'],
  [words('pdf'), 'doc', 'gold'],
  [
    words(
      'js jsx ts tsx py rs go java c cpp cc cxx h hpp hh cs css html sh sql rb php swift kt kts lua pl ps1 bat cmd tex r scala dart zig vue svelte gradle diff patch json toml yaml yml xml',
    ),
    'code',
    'violet',
  ],
  [words('txt log md markdown ini cfg conf env properties csv tsv srt vtt'), 'text', 'slate'],
  [words('zip rar 7z tar gz bz2 xz tgz'), 'zip', 'rose'],
];

export function fileKindOf(path: string): { icon: string; color: IconColor } {
  const ext = extensionOf(path);
  for (const [set, icon, color] of KINDS) if (set.has(ext)) return { icon, color };
  return { icon: 'file', color: 'em' };
}

export const isImageFile = (path: string) => IMAGE.has(extensionOf(path));
export const isVideoFile = (path: string) => VIDEO.has(extensionOf(path));
export const isPlayableMedia = (path: string) => isImageFile(path) || isVideoFile(path);
export const isPreviewableFile = (path: string) => PREVIEWABLE_EXTENSIONS.has(extensionOf(path));

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number): string {
  if (!n || n <= 0 || !Number.isFinite(n)) return '0 B';
  const index = Math.min(UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  const value = n / 1024 ** index;
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[index]}`;
}
