// Pictures of a part of the X display taken as fast as the display gives them, for what a person
// would see for a moment only (a flash between two pages). FFmpeg's X11 grabber reads the screen
// in a loop through shared memory and scales each picture down to a few thousand pixels, so a
// frame is cheap to look at here; every frame is kept as the share of its pixels that are near
// white and the share that show the interface's background colour.
import { spawn } from 'node:child_process';

// The interface's background, #09090b, give or take the rounding of the scaling.
const BACKGROUND = [9, 9, 11];
const NEAR = 12;
// Near white: every channel at least this bright.
const WHITE = 200;

// Starts sampling the area { x, y, w, h } of the display. `firstFrame()` resolves once a frame
// has arrived (sampling runs from there on); `stop()` ends the grabber and resolves with the
// frames: { at (ms after the start), white, background, marks } with shares from 0 to 1; `marks`
// holds the share of each colour of `marks` ({ name: [r, g, b] }) by its name.
export function sampleScreen({ x, y, w, h }, { columns = 160, marks = {} } = {}) {
  const cols = Math.min(columns, w);
  const rows = Math.max(1, Math.round((h * cols) / w));
  const size = cols * rows * 3;
  const started = performance.now();
  const grabber = spawn('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin',
    '-f', 'x11grab', '-draw_mouse', '0', '-framerate', '1000',
    '-video_size', `${w}x${h}`, '-i', `${process.env.DISPLAY}+${x},${y}`,
    // Each grab passes as it came: no frame is repeated or dropped to meet a frame rate.
    '-fps_mode', 'passthrough', '-vf', `scale=${cols}:${rows}:flags=area`,
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const frames = [];
  let pending = Buffer.alloc(0);
  let errors = '';
  const waiters = [];
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  grabber.stdout.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    const at = performance.now() - started;
    while (pending.length >= size) {
      frames.push({ at, ...judge(pending.subarray(0, size), marks) });
      pending = pending.subarray(size);
    }
    if (frames.length) wake();
  });
  grabber.stderr.on('data', (chunk) => { errors += chunk; });
  let ended = false;
  const exited = new Promise((resolve) => grabber.once('close', () => { ended = true; wake(); resolve(); }));

  const firstFrame = () => new Promise((resolve, reject) => {
    const look = () => {
      if (frames.length) resolve();
      else if (ended) reject(new Error(`the screen grabber ended without a frame: ${errors}`));
      else waiters.push(look);
    };
    look();
  });
  const stop = async () => {
    if (!ended) grabber.kill('SIGTERM');
    await exited;
    return frames;
  };
  return { firstFrame, stop };
}

const near = (r, g, b, [R, G, B]) => Math.abs(r - R) <= NEAR && Math.abs(g - G) <= NEAR && Math.abs(b - B) <= NEAR;

function judge(frame, marks) {
  let white = 0;
  let background = 0;
  const named = Object.entries(marks);
  const counts = named.map(() => 0);
  const pixels = frame.length / 3;
  for (let i = 0; i < frame.length; i += 3) {
    const r = frame[i];
    const g = frame[i + 1];
    const b = frame[i + 2];
    if (r >= WHITE && g >= WHITE && b >= WHITE) white += 1;
    if (near(r, g, b, BACKGROUND)) background += 1;
    named.forEach(([, colour], k) => { if (near(r, g, b, colour)) counts[k] += 1; });
  }
  const shares = Object.fromEntries(named.map(([name], k) => [name, counts[k] / pixels]));
  return { white: white / pixels, background: background / pixels, marks: shares };
}

// A short account of the frames for a failure's message: how many, how fast, and the runs of
// frames that `bad` picks, with their times.
export function describeFrames(frames, bad) {
  const span = frames.length > 1 ? frames[frames.length - 1].at - frames[0].at : 0;
  const gaps = frames.slice(1).map((f, i) => f.at - frames[i].at).sort((a, b) => a - b);
  const gap = (share) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * share))] : 0);
  const runs = [];
  frames.forEach((f, index) => {
    if (!bad(f)) return;
    const last = runs[runs.length - 1];
    if (last && last.next === index) {
      last.to = f.at;
      last.count += 1;
      last.next += 1;
      last.seen.push(f);
    } else {
      runs.push({ from: f.at, to: f.at, count: 1, next: index + 1, seen: [f] });
    }
  });
  const percent = (share) => `${(share * 100).toFixed(0)} %`;
  const told = runs.map((r) => {
    const most = (share) => percent(Math.max(...r.seen.map(share)));
    const marked = Object.keys(r.seen[0].marks ?? {}).map((name) => `, ${name} up to ${most((f) => f.marks[name])}`);
    return `${r.count} frame(s) at ${r.from.toFixed(0)}-${r.to.toFixed(0)} ms (white up to ${most((f) => f.white)}, background down to ${percent(Math.min(...r.seen.map((f) => f.background)))}${marked.join('')})`;
  });
  const gapsTold = `gaps: median ${gap(0.5).toFixed(1)} ms, 99 % within ${gap(0.99).toFixed(0)} ms, widest ${gap(1).toFixed(0)} ms`;
  return `${frames.length} frames over ${span.toFixed(0)} ms (${gapsTold})${told.length ? `; ${told.join(', ')}` : ''}`;
}
