#!/usr/bin/env node
// The spoken audio of the interface: the vault-rescue guides and the welcome greetings are in the
// built interface, decode as MP3 of the right length, are not committed to the repository, and
// the embedded asset table serves them as audio/mpeg with the built bytes.
//
//   node audio-assets.mjs <vk-e2e-harness> <built interface folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeScratch, startHarness, stopHarness } from './lib/harness-process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [harnessPath, distDir] = process.argv.slice(2);
if (!harnessPath || !existsSync(harnessPath) || !distDir || !existsSync(distDir)) {
  console.error('usage: audio-assets.mjs <vk-e2e-harness> <built interface folder>');
  process.exit(2);
}
try {
  execFileSync('ffprobe', ['-version'], { stdio: 'ignore' });
} catch {
  console.log('SKIP: ffprobe is missing (Debian package ffmpeg)');
  process.exit(77);
}

// [asset path, shortest, longest (seconds, exclusive)]
const AUDIO = [
  ['/tresor-rettung-de.mp3', 60, Infinity],
  ['/tresor-rettung-en.mp3', 60, Infinity],
  ['/willkommen-de.mp3', 0.5, 10],
  ['/willkommen-en.mp3', 0.5, 10],
];

function probe(file) {
  const out = execFileSync('ffprobe', [
    '-v', 'error', '-select_streams', 'a:0',
    '-show_entries', 'format=format_name,duration:stream=codec_name',
    '-of', 'json', file,
  ]);
  const parsed = JSON.parse(String(out));
  return { format: parsed.format?.format_name, codec: parsed.streams?.[0]?.codec_name, seconds: Number(parsed.format?.duration) };
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

for (const [asset, shortest, longest] of AUDIO) {
  await check(`${asset} decodes as MP3 and runs between ${shortest} and ${longest} s`, () => {
    const file = join(distDir, asset);
    assert.ok(existsSync(file), `${file} is not in the built interface`);
    const { format, codec, seconds } = probe(file);
    assert.equal(format, 'mp3', asset);
    assert.equal(codec, 'mp3', asset);
    assert.ok(seconds > shortest && seconds < longest, `${asset} runs ${seconds} s`);
  });
}

await check('no MP3 is committed to the repository', () => {
  const root = resolve(here, '../..');
  let tracked;
  try {
    tracked = String(execFileSync('git', ['-C', root, 'ls-files', '*.mp3', '**/*.mp3'], { stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    console.log('# no git checkout: the committed files are not checked');
    return;
  }
  assert.equal(tracked.trim(), '');
});

const scratch = makeScratch();
const { child, base } = await startHarness(harnessPath, scratch);
try {
  for (const [asset] of AUDIO) {
    await check(`${asset} comes from the app's asset table as audio/mpeg`, async () => {
      const response = await fetch(base + asset);
      assert.equal(response.status, 200, asset);
      assert.equal(response.headers.get('content-type'), 'audio/mpeg', asset);
      const served = Buffer.from(await response.arrayBuffer());
      assert.ok(served.equals(readFileSync(join(distDir, asset))), `${asset}: served bytes differ from the built file`);
    });
  }
} finally {
  await stopHarness(child);
  rmSync(scratch, { recursive: true, force: true });
}

const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed || results.length === 0 ? 1 : 0);
