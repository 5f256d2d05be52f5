#!/usr/bin/env node
// The web view's media and camera in the real test programs, driven through their automation
// channel under tests/display/rig.sh:
// - the delivered program (the interface as shipped): media started by the page's script after an
//   asynchronous fetch plays with sound without a click, and the camera is refused;
// - the program embedding the interface with the crypto wallets page (the only one offered a
//   camera, here the engine's stand-in device): a request for video alone, as the QR scanner asks,
//   holds a live video track whose frames arrive, stopping it ends the track, and every request
//   with sound or for the screen is refused;
// - the same program after a first start: the crypto page's pairing dialog runs its scanner on a
//   live video track, and closing the dialog stops it.
// Usage: node real-app-media.mjs <vornakite-app> <vornakite-app-crypto>. Exit 77 when a program
// embeds another interface than the built one.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStandin, stopHarness } from './lib/harness-process.mjs';
import { removeScratch, servesTheRealInterface, startRealApp } from './lib/real-app.mjs';
import { ONBOARDING_ENV, onboardRealApp } from './lib/real-app-onboarding.mjs';
import { PATIENCE } from './lib/patience.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const [delivered, withCamera] = process.argv.slice(2);
if (!delivered || !withCamera) {
  console.error('usage: real-app-media.mjs <vornakite-app> <vornakite-app-crypto>');
  process.exit(2);
}

class Skip extends Error {}

async function inProgram(program, body) {
  const scratch = mkdtempSync(join(tmpdir(), 'vk-media-'));
  const home = join(scratch, 'home');
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const app = await startRealApp(program, { home, shotPrefix: 'real-app-media' });
  try {
    await app.waitLine((l) => l.startsWith('- loaded'), PATIENCE);
    if (!(await servesTheRealInterface(app))) throw new Skip(`${program} embeds another interface`);
    await body(app);
  } finally {
    await app.stop();
    removeScratch(scratch);
  }
}

// The program after a first start with an open vault (the creation enrols with the stand-in maker
// server, whose net.json the helper the program places reads below the home folder).
async function inSignedInProgram(program, body) {
  const scratch = mkdtempSync(join(tmpdir(), 'vk-media-'));
  const home = join(scratch, 'home');
  mkdirSync(join(home, '.config'), { recursive: true, mode: 0o700 });
  let standin = null;
  let app = null;
  try {
    standin = await startStandin(join(here, '../standin-maker/server.mjs'), scratch);
    app = await startRealApp(program, {
      home,
      shotPrefix: 'real-app-media',
      env: ONBOARDING_ENV,
    });
    await app.waitLine((l) => l.startsWith('- loaded'), PATIENCE);
    if (!(await servesTheRealInterface(app))) throw new Skip(`${program} embeds another interface`);
    await onboardRealApp(app, { home, PIN: '135790', MASTER: 'correct horse battery' });
    await body(app);
  } catch (error) {
    if (!(error instanceof Skip)) {
      const text = await app?.shown().catch(() => null);
      if (text) console.log(`  page at ${text.split('\n').join('\n  ')}`);
      await app?.shot('failed').catch(() => {});
    }
    throw error;
  } finally {
    if (app) await app.stop();
    if (standin) await stopHarness(standin.child);
    removeScratch(scratch);
  }
}

// What the QR scanner asks for: the camera at an ideal 1920 x 1080, no sound. Answers the stream's
// tracks as [kind, state] or the refusal's name; 'unavailable' without camera access at all.
const SCANNER_REQUEST = `
  const media = navigator.mediaDevices;
  if (!media || !media.getUserMedia) return 'unavailable';
  try {
    const s = await media.getUserMedia({ video: { width: { ideal: 1920 }, height: { ideal: 1080 } }, audio: false });
    window.__camera = s;
    return s.getTracks().map((t) => [t.kind, t.readyState]);
  } catch (e) { return e.name; }`;

const refusal = (constraints) => `
  try {
    const s = await navigator.mediaDevices.getUserMedia(${constraints});
    const kinds = s.getTracks().map((t) => t.kind);
    for (const t of s.getTracks()) t.stop();
    return 'granted ' + kinds.join(',');
  } catch (e) { return e.name; }`;

let status = 0;
try {
  await inProgram(delivered, async (app) => {
    // The page's own script, long after any click, starts a tone with sound after a fetch.
    await app.js(`
      const rate = 22050; const n = rate * 4; const buf = new ArrayBuffer(44 + 2 * n); const d = new DataView(buf);
      const text = (at, s) => { for (let i = 0; i < s.length; ++i) d.setUint8(at + i, s.charCodeAt(i)); };
      text(0, 'RIFF'); d.setUint32(4, 36 + 2 * n, true); text(8, 'WAVEfmt '); d.setUint32(16, 16, true);
      d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true); d.setUint32(28, 2 * rate, true);
      d.setUint16(32, 2, true); d.setUint16(34, 16, true); text(36, 'data'); d.setUint32(40, 2 * n, true);
      for (let i = 0; i < n; ++i) d.setInt16(44 + 2 * i, Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), true);
      const url = URL.createObjectURL(new Blob([buf], { type: 'audio/wav' }));
      window.__autoplay = 'waiting';
      setTimeout(async () => {
        await (await fetch('/index.html')).text();
        const a = new Audio(url); window.__audio = a;
        try { await a.play(); window.__autoplay = 'playing'; } catch (e) { window.__autoplay = e.name; }
      }, 1500);
      return null;`);
    await app.until("return window.__autoplay !== 'waiting';", true);
    assert.equal(await app.js('return window.__autoplay;'), 'playing');
    await app.until('return !window.__audio.paused && !window.__audio.muted && window.__audio.currentTime > 0.3;', true);
    console.log('ok - the delivered program plays media started after a fetch, with sound, without a click');

    assert.equal(await app.js(SCANNER_REQUEST), 'unavailable');
    console.log('ok - the delivered program offers the page no camera');
  });

  await inProgram(withCamera, async (app) => {
    assert.deepEqual(await app.js(SCANNER_REQUEST), [['video', 'live']]);
    // The scanner's video element: muted, inline, playing the stream; frames arrive.
    await app.js(`
      const v = document.createElement('video'); v.muted = true; v.playsInline = true; v.srcObject = window.__camera;
      document.body.appendChild(v); window.__video = v; v.play().catch(() => undefined); return null;`);
    await app.until('return window.__video.readyState >= 2 && window.__video.videoWidth > 0;', true);
    // The stand-in camera's first frames may still be black (on a loaded machine the element can
    // hold one before the device drew anything): draw the current frame until one is lit.
    await app.until(`
      const v = window.__video; const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
      const g = c.getContext('2d', { willReadFrequently: true }); g.drawImage(v, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data; let lit = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 0) ++lit;
      window.__frame = { width: c.width, height: c.height, lit };
      return lit > 0;`, true, PATIENCE);
    const frame = await app.js('return window.__frame;');
    assert.ok(frame.width > 0 && frame.height > 0 && frame.lit > 0, JSON.stringify(frame));
    console.log(`ok - the switch-on program holds a live video track (${frame.width}x${frame.height})`);

    // Closing the scanner: the element lets go and every track stops.
    assert.deepEqual(await app.js(`
      const s = window.__camera; window.__video.srcObject = null; for (const t of s.getTracks()) t.stop();
      return s.getTracks().map((t) => t.readyState);`), ['ended']);
    console.log('ok - stopping the scanner ends its track');

    for (const [what, constraints] of [
      ['camera with sound', '{ video: true, audio: true }'],
      ['sound alone', '{ audio: true }'],
    ]) {
      assert.equal(await app.js(refusal(constraints)), 'NotAllowedError', what);
      console.log(`ok - a request for ${what} is refused`);
    }
    const screen = await app.js(`
      if (!navigator.mediaDevices.getDisplayMedia) return 'unavailable';
      try { const s = await navigator.mediaDevices.getDisplayMedia({ video: true }); for (const t of s.getTracks()) t.stop(); return 'granted'; }
      catch (e) { return e.name; }`);
    assert.notEqual(screen, 'granted');
    console.log(`ok - the screen is not offered (${screen})`);
    // Video alone is still granted after the refusals.
    assert.deepEqual(await app.js(SCANNER_REQUEST), [['video', 'live']]);
    await app.js('for (const t of window.__camera.getTracks()) t.stop(); return null;');
    console.log('ok - the camera alone is granted again after the refusals');
  });

  // The crypto wallets page's own scanner in its pairing dialog, on the engine's stand-in camera.
  await inSignedInProgram(withCamera, async (app) => {
    const dialogVideo = `document.querySelector('[role="dialog"] video')`;
    await app.js("vkGo('/dashboard/krypto'); return null;");
    await app.atPath('/dashboard/krypto');
    await app.press('Pair hardware wallet');
    assert.deepEqual(
      await app.until(
        `const s = ${dialogVideo}?.srcObject; if (!s) return null; window.__scan = s;
         return s.getTracks().map((t) => [t.kind, t.readyState]);`,
        [['video', 'live']],
      ),
      [['video', 'live']],
    );
    await app.until(
      `const v = ${dialogVideo}; if (v === null || v.readyState < 2 || v.videoWidth === 0) return false;
       window.__scanVideo = v; return true;`,
      true,
      PATIENCE,
    );
    assert.equal(await app.js("return document.body.textContent.includes('No camera access');"), false);
    console.log('ok - the pairing dialog of the crypto page holds a live video track of the camera');

    // The close answers while the scanner reads the stand-in camera's full-HD frames; the
    // deadlines only bound a hung page. The dialog's video element lets go of the stream (a
    // track that ends under an element still playing it can hang the web engine for good).
    await app.press('Cancel', { scope: 'dialog', ms: PATIENCE });
    await app.until(`return document.querySelector('[role="dialog"]') === null;`, true, PATIENCE);
    assert.deepEqual(
      await app.js('return [window.__scanVideo.srcObject === null, window.__scan.getTracks().map((t) => t.readyState)];'),
      [true, ['ended']],
    );
    console.log('ok - closing the pairing dialog lets go of the camera and stops its track');
  });
} catch (error) {
  if (error instanceof Skip) {
    console.log(`SKIP: ${error.message}`);
    status = 77;
  } else {
    console.log(`not ok - ${error?.stack ?? error}`);
    status = 1;
  }
}
process.exit(status);
