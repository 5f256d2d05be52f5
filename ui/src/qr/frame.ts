// Preparing pictures and camera frames for the QR reader.
import jsQR from 'jsqr';

export type ReadingMode = 'crop' | 'full';

export interface Region {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  width: number;
  height: number;
}

/** The part of a frame that is read, and the size it is scaled to (longer side at most `longest`). */
export function frameRegion(frameWidth: number, frameHeight: number, mode: ReadingMode, longest = 800): Region {
  let sx = 0;
  let sy = 0;
  let sw = frameWidth;
  let sh = frameHeight;
  if (mode === 'crop') {
    const side = Math.min(frameWidth, frameHeight);
    sx = (frameWidth - side) / 2;
    sy = (frameHeight - side) / 2;
    sw = side;
    sh = side;
  }
  const scale = Math.min(1, longest / Math.max(sw, sh));
  return {
    sx,
    sy,
    sw,
    sh,
    width: Math.max(1, Math.round(sw * scale)),
    height: Math.max(1, Math.round(sh * scale)),
  };
}

/** The attempts made on a chosen picture, in order. */
export function pictureAttempts(width: number, height: number): { mode: ReadingMode; longest: number }[] {
  return [
    { mode: 'full', longest: Math.max(width, height) },
    { mode: 'full', longest: 1600 },
    { mode: 'crop', longest: 1200 },
  ];
}

/** Decodes RGBA pixels, light-on-dark codes included. */
export function decodePixels(data: Uint8ClampedArray, width: number, height: number): string | null {
  const code = jsQR(data, width, height, { inversionAttempts: 'attemptBoth' });
  return code ? code.data : null;
}

type Drawable = CanvasImageSource & { width?: number; height?: number };

/** Draws one region of a source scaled into a canvas made for frequent reads and decodes it. */
export function decodeFrame(
  source: Drawable,
  frameWidth: number,
  frameHeight: number,
  mode: ReadingMode,
  longest = 800,
  canvas: HTMLCanvasElement = document.createElement('canvas'),
): string | null {
  const r = frameRegion(frameWidth, frameHeight, mode, longest);
  canvas.width = r.width;
  canvas.height = r.height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  ctx.drawImage(source, r.sx, r.sy, r.sw, r.sh, 0, 0, r.width, r.height);
  const pixels = ctx.getImageData(0, 0, r.width, r.height);
  return decodePixels(pixels.data, r.width, r.height);
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('file read failed')));
    reader.onerror = () => reject(new Error('file read failed'));
    reader.readAsDataURL(file);
  });
}

function loadPicture(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image decode failed'));
    img.src = src;
  });
}

/** The text of the QR code in a picture file, or null when none is found. */
export async function decodeQrFromImageFile(file: Blob): Promise<string | null> {
  const url = await readAsDataUrl(file);
  const img = await loadPicture(url);
  const w = img.naturalWidth || img.width;
  const h = img.naturalHeight || img.height;
  if (!w || !h) return null;
  const canvas = document.createElement('canvas');
  for (const attempt of pictureAttempts(w, h)) {
    const text = decodeFrame(img, w, h, attempt.mode, attempt.longest, canvas);
    if (text !== null) return text;
  }
  return null;
}
