// A clip for Chromium's fake camera (--use-file-for-fake-video-capture): a YUV4MPEG2 file that
// shows the QR code of each text in turn, each for a group of frames. Chromium plays the file in a
// loop, so a scanner that misses a code sees it again on the next round. The modules come from
// the interface's own `qrcode` package (qr-pictures.mjs).
import { closeSync, openSync, writeSync } from 'node:fs';

import { qrMatrix } from './qr-pictures.mjs';

// One luma plane of `width` × `height` with the code of `text` centred, dark on white, with a
// quiet zone of four modules and the largest whole module size that fits.
function codePlane(text, width, height) {
  const { size, dark } = qrMatrix(text);
  const scale = Math.floor(Math.min(width, height) / (size + 8));
  if (scale < 2) throw new Error(`a code of ${size} modules does not fit into ${width} × ${height}`);
  const plane = Buffer.alloc(width * height, 255);
  const left = Math.floor((width - size * scale) / 2);
  const top = Math.floor((height - size * scale) / 2);
  for (let my = 0; my < size; my++) {
    for (let mx = 0; mx < size; mx++) {
      if (!dark(mx, my)) continue;
      for (let y = 0; y < scale; y++) plane.fill(0, (top + my * scale + y) * width + left + mx * scale, (top + my * scale + y) * width + left + (mx + 1) * scale);
    }
  }
  return plane;
}

// Writes the clip to `file`: the codes of `texts` in order, `framesEach` frames each at `fps`
// frames a second. Frames are 4:2:0 with neutral chroma (grey pictures); width and height must be
// even.
export function writeQrClip(file, texts, { width = 640, height = 480, fps = 10, framesEach = 4 } = {}) {
  if (texts.length === 0) throw new Error('a clip needs at least one code');
  if (width % 2 || height % 2) throw new Error('the frame size must be even');
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const marker = Buffer.from('FRAME\n');
  const fd = openSync(file, 'w');
  try {
    writeSync(fd, `YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`);
    for (const text of texts) {
      const luma = codePlane(text, width, height);
      for (let i = 0; i < framesEach; i++) {
        writeSync(fd, marker);
        writeSync(fd, luma);
        writeSync(fd, chroma);
      }
    }
  } finally {
    closeSync(fd);
  }
  return { frames: texts.length * framesEach, seconds: (texts.length * framesEach) / fps };
}
