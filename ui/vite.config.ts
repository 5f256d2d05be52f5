/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { bootScript, bootTextMarkup } from './src/i18n/boot';

// The Latin subsets of the three typefaces are preloaded so that the first page does not
// re-flow when they arrive.
function preloadLatinFonts(): Plugin {
  return {
    name: 'vk-preload-latin-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const fonts = Object.keys(ctx.bundle ?? {}).filter((f) => /-latin-wght-normal\.woff2$/.test(f));
        return fonts.sort().map((f) => ({
          tag: 'link',
          attrs: { rel: 'preload', href: `/${f}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

// The page shell's loading line comes from the interface's own text table, one line per
// language, and a script in the head shows the stored language's line before the first paint (see
// src/i18n/boot.ts). The script goes after the style sheet, so that the parser runs it only once
// the sheet is there: the page is never drawn with both lines or with none chosen yet.
function bootLanguage(): Plugin {
  const marker = '<!-- vk-boot-text: the loading line in each language, from the interface\'s texts -->';
  return {
    name: 'vk-boot-language',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        if (!html.includes(marker)) throw new Error('index.html has no place for the loading line');
        return {
          html: html.replace(marker, bootTextMarkup()),
          tags: [{ tag: 'script', children: bootScript(), injectTo: 'head' as const }],
        };
      },
    },
  };
}

// The window serves these files from the program's own origin under a content security policy
// that admits scripts and styles only from that origin: no inline code, no inline styles, and
// every asset addressed by an absolute path so that deep routes load it after a reload.
export default defineConfig({
  plugins: [react(), preloadLatinFonts(), bootLanguage()],
  base: '/',
  // Vite keeps its lock against a second run of the same build in its cache folder. Each build
  // folder's interface build passes a folder of its own, so that two build folders of one checkout
  // build side by side while a second run into the same output folder is still refused.
  cacheDir: process.env.VK_UI_CACHE_DIR || 'node_modules/.vite',
  build: {
    // A test build of the interface with other switches goes to a folder of its own.
    outDir: process.env.VK_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    cssCodeSplit: false,
    target: 'es2022',
    // Stable file names: the program embeds this folder, and a build system that lists its files
    // when it is configured must find the same names after every rebuild.
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  server: { port: 3000, strictPort: true, host: '127.0.0.1' },
  test: {
    environment: 'jsdom',
    setupFiles: ['./tests/setup.ts'],
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // A case ends when its waits are met; the limit is for a case that hangs, not a slow machine.
    testTimeout: 30_000,
  },
});
