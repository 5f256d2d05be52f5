#!/usr/bin/env node
// A hidden vault's files in the real test-build program (its own window, web engine, preview
// scheme and media stack), driven through the automation channel (lib/real-app.mjs) after the
// first start: the viewer shows a picture and a PDF page from the preview scheme (a picture of
// every kind the web view shows as it is, TIFFs through their renditions, the original of a
// large TIFF, and its message for a picture that cannot be shown at all) and plays a WAV
// and a WebM through Blob addresses; full screen is entered from the player and left with a real
// Esc key; a playlist's slideshow steps from a picture into a video that plays without a click;
// files and a folder dragged from a desktop drag source, which holds the focus as a file manager
// would, are dropped onto the file browser through the drawn privacy cover; with a list's menu
// open, another window taking the keyboard draws the cover all the same.
// Runs inside tests/display/rig.sh (display, session bus, software TPM), with openbox started on
// its display when installed, so that the window's full screen is carried out as on a desktop.
//
//   node real-app-viewer.mjs <vornakite-app> <vk-drag-source> <vk-key-press>
//
// With VK_E2E_ARTIFACTS set, pictures of the window are kept there. Exit 77 when the program
// embeds another interface than the built one.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { noisePng } from './lib/png.mjs';
import { say } from './lib/ui-texts.mjs';
import {
  addToHiddenVault,
  bridgeInvoke,
  bridgeInvokeLong,
  makeHiddenVault,
  ONBOARDING_ENV,
  realAppOnboarding,
} from './lib/real-app-onboarding.mjs';
import { realAppRun } from './lib/real-app-run.mjs';
import { pdfWithPages } from './lib/sample-files.mjs';
import { PATIENCE } from './lib/patience.mjs';
import { windowGeometry } from './lib/window-geometry.mjs';

const { paths, home, scratch, step, run } = realAppRun('real-app-viewer.mjs', {
  args: ['<vornakite-app>', '<vk-drag-source>', '<vk-key-press>'],
  scratchPrefix: 'vk-viewer-',
});
const [, dragSource, keyPress] = paths;

const PIN = '135790';
const MASTER = 'correct horse battery';
const VAULT_PASSWORD = 'viewer run vault password';
const PREVIEW_SCHEME = 'vornakite-preview:';

const media = join(scratch, 'media');
const dropped = join(scratch, 'desktop');

// Pictures of every kind the preview decodes that the web view is handed as they are: noise past
// the size the preview hands inline and within the size it downscales, so that the viewer shows
// the file itself from the preview scheme. Name, ImageMagick's arguments, and the size.
const SHOWN_AS_THEY_ARE = [
  ['shown.jpg', '-size 500x400 xc:white +noise Random -quality 100', [500, 400]],
  ['shown.gif', '-size 500x400 xc:white +noise Random', [500, 400]],
  ['shown.webp', '-size 400x300 xc:white +noise Random -define webp:lossless=true', [400, 300]],
  ['shown.bmp', '-size 400x300 xc:white +noise Random', [400, 300]],
  ['shown.ico', '-size 256x256 xc:white +noise Random -define icon:auto-resize=256', [256, 256]],
];
// TIFFs, which the web view cannot show from their own bytes: one within the preview's size and
// one larger, whose original is a rendition as well.
const TIFFS = [
  ['portrait.tif', '-size 600x900 plasma:fractal -compress lzw'],
  ['large.tif', '-size 2400x1600 gradient:orange-navy -compress lzw'],
];
const INLINE_LIMIT = 131_072;

// The vault's files, made here: a noise picture past the size the preview hands inline (so that
// it comes from the preview scheme) and the pictures above, a TIFF stored under a PNG's name (a
// picture the web view cannot show at all), two PDF pages, a tone and a short video with sound.
function makeFiles() {
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, 'picture.png'), noisePng(400, 300));
  const convert = (args, name) => {
    const made = spawnSync('sh', ['-c', `convert ${args} '${join(media, name)}'`], { encoding: 'utf8' });
    assert.equal(made.status, 0, `convert ${args} ${name}: ${made.stderr}`);
  };
  for (const [name, args] of SHOWN_AS_THEY_ARE) {
    convert(args, name);
    assert.ok(statSync(join(media, name)).size > INLINE_LIMIT, `${name} is past the inline size`);
  }
  for (const [name, args] of TIFFS) convert(args, name);
  convert('-size 300x200 xc:teal -compress lzw', 'tiff.tif');
  renameSync(join(media, 'tiff.tif'), join(media, 'mislabelled.png'));
  writeFileSync(join(media, 'pages.pdf'), pdfWithPages(2));
  const ffmpeg = (args) => {
    const run = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);
    assert.equal(run.status, 0, `ffmpeg ${args.join(' ')}: ${run.stderr}`);
  };
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=22050:duration=4', '-ac', '1', join(media, 'tone.wav')]);
  ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=8',
    '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000:duration=8',
    '-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '200k', '-c:a', 'libvorbis', '-shortest',
    join(media, 'clip.webm'),
  ]);
  // What is dragged from the desktop: a loose file and a folder with a nested one.
  mkdirSync(join(dropped, 'Holiday album', 'day two'), { recursive: true });
  writeFileSync(join(dropped, 'loose note.txt'), 'dropped on its own\n');
  writeFileSync(join(dropped, 'Holiday album', 'first.txt'), 'first\n');
  writeFileSync(join(dropped, 'Holiday album', 'day two', 'second.txt'), 'second\n');
}

let wm = null;
await run({
  before: async () => {
    makeFiles();
    wm = await startWindowManager();
    if (!wm) console.log('# no window manager (openbox) here: the window itself is not checked for full screen');
  },
  appOptions: {
    shotPrefix: 'real-app-viewer',
    // Stands in for the update reply that tells which container formats may be made.
    env: { ...ONBOARDING_ENV, VORNAKITE_TEST_FORMAT_FLAGS: '1' },
  },
  after: async () => {
    if (!wm) return;
    wm.kill();
    await new Promise((r) => (wm.exitCode !== null || wm.signalCode !== null ? r() : wm.once('exit', r)));
  },
  steps: runSteps,
});

// A window manager on the test display, so that the window's full screen is carried out as on a
// desktop (without one, a request for full screen reaches no one). Null when none is installed.
async function startWindowManager() {
  const found = spawnSync('sh', ['-c', 'command -v openbox'], { encoding: 'utf8' });
  if (found.status !== 0) return null;
  const wm = spawn(found.stdout.trim(), ['--sm-disable'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const end = Date.now() + PATIENCE;
  while (Date.now() < end) {
    const check = spawnSync('xprop', ['-display', process.env.DISPLAY, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    if (check.status === 0 && /window id/.test(check.stdout)) return wm;
    if (wm.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  wm.kill();
  throw new Error('the window manager did not start');
}

async function runSteps(app) {
  const { js, until, press, atPath, seen, shot } = app;
  const invoke = bridgeInvoke(app);
  const onboarding = realAppOnboarding({ app, home, PIN, MASTER, shots: { dashboard: '01-dashboard' } });

  const invokeLong = bridgeInvokeLong(app);
  // The page's own routing to an address, as a link inside the interface leads there.
  const go = (route) =>
    js(`vkGo(${JSON.stringify(route)}); return null;`);
  const viewer = (path) => `/dashboard/tresore/preview?path=${encodeURIComponent(path)}&dir=${encodeURIComponent('/')}`;
  const listed = async (dir) => {
    const answer = await invoke('list_hidden_vault_files', { vaultPath: dir });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value.map((e) => `${e.path}${e.isDirectory ? '/' : ''}`).sort();
  };
  const fullscreen = async () => {
    const answer = await invoke('shell:is_fullscreen');
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  };
  const escape = async () => {
    const win = windowGeometry();
    const sent = spawnSync(keyPress, [String(win.x + (win.w >> 1)), String(win.y + (win.h >> 1)), 'Escape'], { encoding: 'utf8' });
    assert.equal(sent.status, 0, `key press: ${sent.stderr}`);
  };
  // A media element of the page: where it plays from, its time and its failure.
  const mediaState = (selector) => `const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    return { src: el.currentSrc || el.src, time: el.currentTime, paused: el.paused, muted: el.muted, error: el.error ? el.error.code : null };`;
  // The share of the window's width and height a media element's box takes.
  const share = (selector) => `const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [Math.round((100 * r.width) / innerWidth), Math.round((100 * r.height) / innerHeight)];`;
  const fills = async (selector, minHeight) => {
    const [w, h] = await js(share(selector));
    assert.ok(w >= 95 && h >= minHeight, `${selector} takes ${w}% x ${h}% of the window`);
  };
  const playsFromBlob = async (selector, beyond) => {
    await until(`const el = document.querySelector(${JSON.stringify(selector)});
      return !!el && (el.error !== null || el.currentTime > ${beyond});`, true, PATIENCE);
    const state = await js(mediaState(selector));
    assert.equal(state.error, null, JSON.stringify(state));
    assert.match(state.src, /^blob:/, JSON.stringify(state));
    return state;
  };

  // Refusals of the page policy and script errors, collected for the whole run.
  await js(`window.__vkProblems = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__vkProblems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
    window.addEventListener('error', (e) => window.__vkProblems.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__vkProblems.push('rejection: ' + String(e.reason?.message ?? e.reason)));
    return null;`);

  for (const [name, body] of onboarding.steps) await step(name, body);

  const pictures = [...SHOWN_AS_THEY_ARE, ...TIFFS].map(([name]) => `/${name}`);
  const files = ['/clip.webm', '/mislabelled.png', '/pages.pdf', '/picture.png', '/tone.wav', ...pictures].sort();
  await step('a hidden vault made and opened again through commands takes pictures, a PDF, a WAV and a WebM', async () => {
    const container = await makeHiddenVault(invokeLong, { home, filename: 'viewer', password: VAULT_PASSWORD });
    // Closed and opened again by its password, as the page's open form does.
    assert.equal((await invoke('close_hidden_vault')).ok, true);
    const opened = await invokeLong('open_hidden_vault', { request: { path: container, password: VAULT_PASSWORD } });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    await addToHiddenVault(invokeLong, media, files);
    assert.deepEqual(await listed('/'), files);
    // The one-time media introduction is acknowledged as its "Got it" does.
    assert.equal((await invoke('set_media_intro_ack', { version: '1' })).ok, true);
  });

  await step('the file browser lists the vault opened through commands', async () => {
    await go('/dashboard/tresore');
    await atPath('/dashboard/tresore');
    await seen('[data-testid="vault-browser"]', PATIENCE);
    for (const path of files) await seen(`[data-testid="vault-entry-${path}"]`);
    await shot('02-browser');
  });

  await step('files and a folder dragged from the desktop onto the file browser are imported', async () => {
    const win = windowGeometry();
    const area = await js(`const r = document.querySelector('[data-testid="vault-drop-area"]').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + Math.min(r.height / 2, 120)), w: r.width, h: r.height };`);
    assert.ok(area.w > 0 && area.h > 0, JSON.stringify(area));
    const uris = [pathToFileURL(join(dropped, 'loose note.txt')).href, pathToFileURL(join(dropped, 'Holiday album')).href];
    // Where the page's drop lands, and whether the privacy cover was drawn then.
    await js(`window.__vkDrop = null;
      document.addEventListener('drop', (e) => { window.__vkDrop = {
        inArea: e.target.closest('[data-testid="vault-drop-area"]') !== null,
        covered: document.querySelector('[data-testid="vk-privacy"]').classList.contains('vk-privacy--shown') }; }, { capture: true, once: true });
      return null;`);
    const drag = spawnSync(dragSource, [String(win.x + area.x), String(win.y + area.y), ...uris], { encoding: 'utf8', timeout: PATIENCE });
    assert.equal(drag.status, 0, `the drag did not complete: ${drag.stderr}`);
    await until('return window.__vkDrop !== null;', true);
    const landed = await js('return window.__vkDrop;');
    assert.equal(landed.inArea, true, JSON.stringify(landed));
    // On a desktop the drag source holds the focus: the drop passes the drawn cover.
    if (wm) assert.equal(landed.covered, true, JSON.stringify(landed));
    else console.log(`# without a window manager the privacy cover was ${landed.covered ? '' : 'not '}drawn at the drop`);
    await seen('[data-testid="vault-entry-/loose note.txt"]', PATIENCE);
    await seen('[data-testid="vault-entry-/Holiday album"]', PATIENCE);
    await until('return document.querySelector(\'[data-testid="transfer-status"]\') === null;', true, PATIENCE);
    assert.deepEqual(await listed('/'), ['/Holiday album/', ...files, '/loose note.txt'].sort());
    assert.deepEqual(await listed('/Holiday album'), ['/Holiday album/day two/', '/Holiday album/first.txt']);
    assert.deepEqual(await listed('/Holiday album/day two'), ['/Holiday album/day two/second.txt']);
    await shot('03-dropped');
  });

  // A picture of the page once its <img> has loaded: where it came from and its natural size.
  const pictureOf = (selector) => `const img = document.querySelector(${JSON.stringify(selector)});
    if (!img || !img.complete) return null;
    return { src: img.currentSrc || img.src, width: img.naturalWidth };`;

  await step('the viewer shows the picture from the preview scheme', async () => {
    await go(viewer('/picture.png'));
    await until(`const p = (() => { ${pictureOf('[data-testid="viewer-image"]')} })();
      return p !== null && p.width > 0 && p.src.startsWith(${JSON.stringify(PREVIEW_SCHEME)});`, true, PATIENCE);
    await shot('04-picture');
  });

  // The viewer's picture once it has loaded: its address, its natural size, and what the toolbar
  // says of it.
  const viewerPicture = `const img = document.querySelector('[data-testid="viewer-image"]');
    if (!img || !img.complete || img.naturalWidth === 0) return null;
    return { src: img.currentSrc || img.src, size: [img.naturalWidth, img.naturalHeight],
      toolbar: document.querySelector('.vk-image-view .vk-toolbar')?.textContent ?? '' };`;
  const shows = (wanted) => until(`const p = (() => { ${viewerPicture} })();
    return p !== null && p.src.startsWith(${JSON.stringify(PREVIEW_SCHEME)}) ? p.size : null;`, wanted, PATIENCE);

  await step('the viewer shows every kind of picture the web view is handed as it is', async () => {
    for (const [name, , size] of SHOWN_AS_THEY_ARE) {
      await go(viewer(`/${name}`));
      await shows(size);
    }
  });

  await step('a TIFF within the preview size shows at its own size, and a large one shows its original', async () => {
    await go(viewer('/portrait.tif'));
    await shows([600, 900]);
    const portrait = await js(viewerPicture);
    assert.ok(!portrait.toolbar.includes(say('en', 'tresore_preview.show_original')), portrait.toolbar);
    await shot('04b-tiff');

    await go(viewer('/large.tif'));
    await shows([1600, 1067]);
    const preview = await js(viewerPicture);
    assert.ok(preview.toolbar.includes(say('en', 'tresore_preview.downscaled')), preview.toolbar);
    await press(say('en', 'tresore_preview.show_original'));
    await shows([2400, 1600]);
    const original = await js(viewerPicture);
    assert.notEqual(original.src, preview.src);
    assert.ok(original.toolbar.includes(say('en', 'tresore_preview.original_view')), original.toolbar);
    await shot('04c-tiff-original');
  });

  await step('a picture that cannot be shown at all shows the viewer\'s message', async () => {
    await go(viewer('/mislabelled.png'));
    const message = [say('en', 'tresore_preview.unsupported_heading'), say('en', 'tresore_preview.image_unavailable')];
    await until(`const panel = document.querySelector('[data-testid="image-unavailable"]');
      return !!panel && ${JSON.stringify(message)}.every((text) => panel.textContent.includes(text));`, true, PATIENCE);
    // In place of the broken picture, not beside it.
    assert.equal(await js(`return document.querySelector('[data-testid="viewer-image"]') === null;`), true);
    await shot('04d-picture-not-shown');
  });

  await step('the viewer shows a PDF page from the preview scheme and steps to the second', async () => {
    await go(viewer('/pages.pdf'));
    await until(`const p = (() => { ${pictureOf('[data-testid="pdf-image"]')} })();
      return p !== null && p.width > 0 && p.src.startsWith(${JSON.stringify(PREVIEW_SCHEME)});`, true, PATIENCE);
    await until(`return document.querySelector('[data-testid="pdf-page"]')?.textContent;`, 'Page 1 of 2');
    // The page may draw its picture again right after it first showed: read it once it stands.
    let first = null;
    for (const end = Date.now() + PATIENCE; first === null && Date.now() < end;) {
      first = await js(pictureOf('[data-testid="pdf-image"]'));
    }
    assert.ok(first, 'the first PDF page shows its picture');
    await shot('05-pdf');
    await press('Next page');
    await until(`return document.querySelector('[data-testid="pdf-page"]')?.textContent;`, 'Page 2 of 2');
    await until(`const p = (() => { ${pictureOf('[data-testid="pdf-image"]')} })();
      return p !== null && p.width > 0 && p.src !== ${JSON.stringify(first.src)} && p.src.startsWith(${JSON.stringify(PREVIEW_SCHEME)});`, true, PATIENCE);
  });

  await step('the viewer plays the WAV through a Blob address', async () => {
    await go(viewer('/tone.wav'));
    await seen('[data-testid="audio-player"] audio', PATIENCE);
    await until(`return (document.querySelector('[data-testid="audio-player"] audio')?.src ?? '').startsWith('blob:');`, true, PATIENCE);
    await press('Play', { scope: '[data-testid="audio-player"]' });
    const state = await playsFromBlob('[data-testid="audio-player"] audio', 1);
    assert.equal(state.paused, false, JSON.stringify(state));
    await shot('06-audio');
  });

  await step('the viewer plays the WebM through a Blob address; full screen is entered and left with Esc', async () => {
    await go(viewer('/clip.webm'));
    await seen('[data-testid="video-player"] video', PATIENCE);
    await js(`const v = document.querySelector('[data-testid="video-player"] video'); void v.play().catch(() => undefined); return null;`);
    const video = '[data-testid="video-player"] video';
    const inline = await playsFromBlob(video, 0.5);
    assert.equal(await fullscreen(), false);
    const before = await js('return [innerWidth, innerHeight];');

    await press('Full screen', { scope: '[data-testid="video-player"]' });
    // The stage moves to the document's body, over the whole window; the video goes on from where
    // it was.
    await until(`return document.querySelector('body > [data-testid="fullscreen-stage"].vk-stage--active') !== null;`, true);
    const staged = await playsFromBlob(video, inline.time + 0.3);
    assert.equal(staged.paused, false, JSON.stringify(staged));
    if (wm) {
      await until(`return await window.__VORNAKITE__.invoke('shell:is_fullscreen');`, true, PATIENCE);
      await until('return [innerWidth, innerHeight];', await js('return [screen.width, screen.height];'), PATIENCE);
    } else {
      const during = await js('return [innerWidth, innerHeight];');
      console.log(`# full screen asked of no window manager: the shell reports ${await fullscreen()}, the page ${before.join('x')} -> ${during.join('x')}`);
    }
    await fills(video, 95);
    await shot('07-video-full-screen');

    const left = (await js(mediaState(video))).time;
    await escape();
    await until(`return document.querySelector('[data-testid="fullscreen-stage"].vk-stage--active') === null;`, true);
    await until(`return await window.__VORNAKITE__.invoke('shell:is_fullscreen');`, false, PATIENCE);
    if (wm) await until('return [innerWidth, innerHeight];', before, PATIENCE);
    // Back inline, the video goes on from where it was in full screen.
    const back = await playsFromBlob(video, left + 0.3);
    assert.equal(back.paused, false, JSON.stringify(back));
  });

  await step('a playlist\'s slideshow steps from the picture into the video, which plays without a click', async () => {
    const playlists = { version: 1, playlists: [{ id: 'walk', name: 'Walk', items: ['/picture.png', '/clip.webm'], createdAt: new Date().toISOString() }] };
    assert.equal((await invoke('save_vault_playlists', { json: JSON.stringify(playlists) })).ok, true);
    await go('/dashboard/tresore');
    await seen('[data-testid="vault-browser"]', PATIENCE);
    await press('Playlists');
    await press('Play', { scope: '[data-testid="playlists"]' });
    await seen('[data-testid="slideshow"]');
    await until(`return document.querySelector('[data-testid="slideshow-position"]')?.textContent.replace(/\\s+/g, ' ').trim();`, '1 / 2');
    await until(`return document.querySelector('[data-testid="slideshow"] img')?.naturalWidth > 0;`, true, PATIENCE);
    // Below the media, the slideshow's own controls.
    await fills('[data-testid="slideshow"] img', 80);
    if (wm) await until(`return await window.__VORNAKITE__.invoke('shell:is_fullscreen');`, true, PATIENCE);
    await shot('08-slideshow-picture');
    // The clock steps on; nothing is clicked from here.
    await until(`return document.querySelector('[data-testid="slideshow-position"]')?.textContent.replace(/\\s+/g, ' ').trim();`, '2 / 2', PATIENCE);
    const state = await playsFromBlob('[data-testid="slideshow"] video', 0.5);
    assert.equal(state.paused, false, JSON.stringify(state));
    assert.equal(state.muted, false, JSON.stringify(state));
    await fills('[data-testid="slideshow"] video', 80);
    await shot('09-slideshow-video');
    // The window in full screen loses the focus: the privacy cover hides the playing video too.
    const topmost = `const e = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      return e?.closest('[data-testid="vk-privacy"]') ? 'cover' : e?.closest('[data-testid="fullscreen-stage"]') ? 'stage' : e?.tagName ?? null;`;
    await js(`window.dispatchEvent(new Event('blur')); return null;`);
    await until(topmost, 'cover');
    await shot('10-slideshow-covered');
    await js(`window.dispatchEvent(new Event('focus')); return null;`);
    await until(topmost, 'stage');
    await escape();
    await until(`return document.querySelector('[data-testid="slideshow"]') === null;`, true);
    await until(`return await window.__VORNAKITE__.invoke('shell:is_fullscreen');`, false, PATIENCE);
    await shot('11-slideshow-left');
  });

  await step('with a list\'s menu open, another window taking the keyboard draws the privacy cover', async () => {
    if (!wm) {
      console.log('# no window manager here: no other window is given the keyboard');
      return;
    }
    const covered = `return document.querySelector('[data-testid="vk-privacy"]').classList.contains('vk-privacy--shown');`;
    const win = windowGeometry();
    const key = (name) => {
      const sent = spawnSync(keyPress, [String(win.x + (win.w >> 1)), String(win.y + (win.h >> 1)), name], { encoding: 'utf8' });
      assert.equal(sent.status, 0, `key press: ${sent.stderr}`);
    };
    // A list of the page's own with the focus, its menu opened from the keyboard.
    await js(`const list = document.createElement('select'); list.id = 'vk-e2e-list';
      for (const o of ['one', 'two', 'three']) list.add(new Option(o));
      document.body.prepend(list); list.focus();
      window.__vkMenuBlur = false; addEventListener('blur', () => { window.__vkMenuBlur = true; }, { once: true });
      return null;`);
    await until(covered, false);
    key('space');
    await until('return window.__vkMenuBlur;', true);
    // The menu is the program's own window: it leaves the page uncovered.
    assert.equal(await js(covered), false);
    // Another program's window appears; the window manager gives it the keyboard.
    const other = spawn('xev', ['-display', process.env.DISPLAY, '-name', 'vk-other-window', '-geometry', '320x200+0+0'], { stdio: 'ignore' });
    try {
      await until(covered, true, PATIENCE);
      await shot('12-other-window-over-open-list');
    } finally {
      other.kill();
      await new Promise((r) => (other.exitCode !== null || other.signalCode !== null ? r() : other.once('exit', r)));
    }
    // The keyboard back at the program's window: the cover goes.
    await until(covered, false, PATIENCE);
    key('Escape');
    await js("document.getElementById('vk-e2e-list').remove(); return null;");
  });

  await step('the run met no policy refusal and no script error', async () => {
    const problems = await js('return window.__vkProblems ?? null;');
    assert.ok(Array.isArray(problems), 'the page was loaded anew during the run');
    // Nothing may be refused, dialogs included.
    assert.deepEqual(problems, []);
  });
}
