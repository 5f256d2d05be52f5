#!/usr/bin/env node
// Renders the spoken audio of the interface from its scripts in guides/ into dist/, with espeak-ng
// for the voice and ffmpeg for the MP3: the guides of the recovery set-up (speaking rate fitted so
// that each runs just under six minutes), the vault-rescue guides and the welcome greetings (spoken
// at a fixed rate, their length only checked). Rendered files are kept in node_modules/.cache by
// the script's hash, so a rebuild without a changed script does not speak again.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const TARGET_SECONDS = 350;
const FIRST_RATE = 160;
// fit: the rate is fitted to TARGET_SECONDS; otherwise spoken at `rate` and only checked against
// `min`..`max` seconds.
export const GUIDES = [
  { script: 'guides/anleitung-de.txt', out: 'anleitung-de.mp3', voice: 'de', fit: true, min: 300, max: 360 },
  { script: 'guides/anleitung-en.txt', out: 'anleitung-en.mp3', voice: 'en-us', fit: true, min: 300, max: 360 },
  { script: 'guides/tresor-rettung-de.txt', out: 'tresor-rettung-de.mp3', voice: 'de', rate: 150, min: 60, max: 360 },
  { script: 'guides/tresor-rettung-en.txt', out: 'tresor-rettung-en.mp3', voice: 'en-us', rate: 150, min: 60, max: 360 },
  { script: 'guides/willkommen-de.txt', out: 'willkommen-de.mp3', voice: 'de', rate: 150, min: 1, max: 10 },
  { script: 'guides/willkommen-en.txt', out: 'willkommen-en.mp3', voice: 'en-us', rate: 150, min: 1, max: 10 },
];

function tool(name, versionFlag) {
  try {
    execFileSync(name, [versionFlag], { stdio: 'ignore' });
  } catch {
    console.error(`render-guides: "${name}" is missing; install the Debian packages espeak-ng and ffmpeg (deps/apt-packages.txt)`);
    process.exit(1);
  }
}

function seconds(wav) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', wav]);
  return Number(String(out).trim());
}

function speak(voice, rate, script, wav) {
  execFileSync('espeak-ng', ['-v', voice, '-s', String(rate), '-g', '4', '-f', script, '-w', wav], { stdio: 'ignore' });
}

export function renderGuides(outDir = process.env.VK_UI_OUT_DIR || join(uiRoot, 'dist')) {
  tool('espeak-ng', '--version');
  tool('ffmpeg', '-version');
  tool('ffprobe', '-version');
  const cacheDir = join(uiRoot, 'node_modules/.cache/vk-guides');
  mkdirSync(cacheDir, { recursive: true });
  mkdirSync(outDir, { recursive: true });
  for (const guide of GUIDES) {
    const scriptPath = join(uiRoot, guide.script);
    const hash = createHash('sha256')
      .update(readFileSync(scriptPath))
      .update(guide.fit ? `fit2:${guide.voice}:${TARGET_SECONDS}:${FIRST_RATE}` : `fixed1:${guide.voice}:${guide.rate}`)
      .digest('hex')
      .slice(0, 24);
    const cached = join(cacheDir, `${hash}.mp3`);
    if (!existsSync(cached)) {
      const work = mkdtempSync(join(tmpdir(), 'vk-guide-'));
      try {
        const wav = join(work, 'guide.wav');
        // Pauses do not scale with the rate, so the fit is repeated a few times.
        let rate = guide.fit ? FIRST_RATE : guide.rate;
        speak(guide.voice, rate, scriptPath, wav);
        for (let pass = 0; guide.fit && pass < 4 && Math.abs(seconds(wav) - TARGET_SECONDS) > 5; pass++) {
          rate = Math.round((rate * seconds(wav)) / TARGET_SECONDS);
          speak(guide.voice, rate, scriptPath, wav);
        }
        const mp3 = join(work, 'guide.mp3');
        execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-ac', '1', '-ar', '22050', '-b:a', '48k', '-map_metadata', '-1', mp3]);
        const length = seconds(mp3);
        if (!(length > guide.min && length < guide.max)) {
          throw new Error(`${guide.out} runs ${length.toFixed(1)} s, outside ${guide.min}..${guide.max} s`);
        }
        // Builds of other build folders share the cache: a file appears there only whole.
        const partial = `${cached}.${process.pid}.part`;
        copyFileSync(mp3, partial);
        renameSync(partial, cached);
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    }
    copyFileSync(cached, join(outDir, guide.out));
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) renderGuides();
