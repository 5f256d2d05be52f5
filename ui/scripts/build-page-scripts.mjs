// Builds the scripts the desktop shell injects into its web view, each one self-contained (its
// imports, the cipher among them, bundled in; nothing loaded at run time), into
// $VK_PAGE_SCRIPTS_OUT_DIR (default dist-page-scripts):
//   page-bridge.js          the page bridge, for the top frame's own world
//   channel.js              the sealed channel, for the isolated world of a shipped program
//   channel-test-hooks.js   the same for test builds, which also read an answer sent unsealed on purpose
//   channel-cost.js         the channel's cipher and text forms for bench/channel/page-cost.sh
import { mkdirSync, rmSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const root = resolve(fileURLToPath(import.meta.url), '../..');
const outDir = resolve(process.env.VK_PAGE_SCRIPTS_OUT_DIR || resolve(root, 'dist-page-scripts'));

const scripts = [
  { entry: 'src/shell/pageBridgeScript.ts', file: 'page-bridge.js' },
  { entry: 'src/shell/channelScript.ts', file: 'channel.js', define: { __VK_PLAIN_ANSWERS_ACCEPTED__: 'false' } },
  { entry: 'src/shell/channelScript.ts', file: 'channel-test-hooks.js', define: { __VK_PLAIN_ANSWERS_ACCEPTED__: 'true' } },
  { entry: 'src/shell/channelCost.ts', file: 'channel-cost.js', name: 'vkChannelCost' },
];

mkdirSync(outDir, { recursive: true });
for (const script of scripts) {
  rmSync(resolve(outDir, script.file), { force: true });
  await build({
    root,
    configFile: false,
    logLevel: 'error',
    // Vite's lock against a second run lives here: one folder per output folder.
    cacheDir: `${outDir}.vite`,
    define: script.define ?? {},
    build: {
      outDir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      sourcemap: false,
      copyPublicDir: false,
      lib: {
        entry: resolve(root, script.entry),
        formats: ['iife'],
        // Only the benchmark's script names a global; the injected ones leave none behind.
        name: script.name ?? 'vkPageScript',
        fileName: () => script.file,
      },
    },
  });
}
