// QR pictures for the browser runs: the code's modules come from the interface's own `qrcode`
// package; the pictures are written as greyscale PNG files.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32, deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const QRCode = createRequire(join(here, '../../../ui/package.json'))('qrcode');

// The module matrix of `text`: { size, dark(x, y) }.
export function qrMatrix(text) {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: 'M' });
  return { size: modules.size, dark: (x, y) => Boolean(modules.get(y, x)) };
}

// A greyscale picture: { width, height, pixels } with one byte a pixel (0 black, 255 white).
function canvas(width, height, fill) {
  return { width, height, pixels: Buffer.alloc(width * height, fill) };
}

// Draws the code of `text` at (left, top), `scale` pixels a module, with a quiet zone of four
// modules; dark modules take `ink`, the rest `paper`.
function drawCode(picture, text, { left = 0, top = 0, scale, ink = 0, paper = 255 }) {
  const { size, dark } = qrMatrix(text);
  const side = (size + 8) * scale;
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const mx = Math.floor(x / scale) - 4;
      const my = Math.floor(y / scale) - 4;
      const isDark = mx >= 0 && my >= 0 && mx < size && my < size && dark(mx, my);
      picture.pixels[(top + y) * picture.width + left + x] = isDark ? ink : paper;
    }
  }
  return side;
}

export function encodePng({ width, height, pixels }) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([head, body, tail]);
  };
  const raw = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (width + 1) + 1, y * width, (y + 1) * width);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The code alone, dark on light, or light on dark when `inverted`.
export function qrPng(text, { scale = 8, inverted = false } = {}) {
  const { size } = qrMatrix(text);
  const side = (size + 8) * scale;
  const picture = canvas(side, side, 255);
  drawCode(picture, text, { scale, ink: inverted ? 255 : 0, paper: inverted ? 0 : 255 });
  return encodePng(picture);
}

// A `side` × `side` picture of grey noise with a small code (`scale` pixels a module) in its middle.
export function noisyQrPng(text, { side = 1200, scale = 3 } = {}) {
  const picture = canvas(side, side, 0);
  let seed = 11;
  for (let i = 0; i < picture.pixels.length; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    picture.pixels[i] = 64 + ((seed >>> 24) & 127);
  }
  const { size } = qrMatrix(text);
  const code = (size + 8) * scale;
  const at = Math.floor((side - code) / 2);
  drawCode(picture, text, { left: at, top: at, scale });
  return encodePng(picture);
}
