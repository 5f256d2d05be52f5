// The run around every step script on the real test-build program: the paths it was given, a
// scratch folder with a private home, the stand-in maker server (it writes the helper's test
// configuration below that home, where the helper the program starts reads it), the program
// started and loaded, the steps, and everything stopped and removed again.
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startStandin, stopHarness } from './harness-process.mjs';
import { removeScratch, servesTheRealInterface, startRealApp } from './real-app.mjs';
import { stepRunner } from './real-app-onboarding.mjs';
import { PATIENCE } from './patience.mjs';

const standinServer = join(dirname(fileURLToPath(import.meta.url)), '../../standin-maker/server.mjs');

// `script` and `args` name the command line (the program first); a missing path ends the process
// with its usage. The scratch folder is made at once, so that files may be laid out before `run`.
export function realAppRun(script, { args = ['<vornakite-app>'], scratchPrefix }) {
  const paths = process.argv.slice(2, 2 + args.length);
  if (!args.every((_, i) => paths[i] && existsSync(paths[i]))) {
    console.error(`usage: ${script} ${args.join(' ')}`);
    process.exit(2);
  }
  let app = null;
  const { step, summary } = stepRunner(() => app);
  const scratch = mkdtempSync(join(tmpdir(), scratchPrefix));
  const home = join(scratch, 'home');
  mkdirSync(join(home, '.config'), { recursive: true, mode: 0o700 });

  // `before` runs first and `after` last before the scratch folder goes; `skipReason(app)` may
  // name why the loaded program cannot be checked here. Ends the process: 77 when skipped, else
  // the steps' summary.
  const run = async ({ appOptions = {}, before = async () => {}, after = async () => {}, skipReason = () => null, steps }) => {
    let standin = null;
    let skipped = null;
    try {
      await before();
      standin = await startStandin(standinServer, scratch);
      app = await startRealApp(paths[0], { home, ...appOptions });
      await app.waitLine((l) => l.startsWith('- loaded'), PATIENCE);
      skipped = (await servesTheRealInterface(app)) ? skipReason(app) : 'the program embeds another interface than the built one';
      if (!skipped) await steps(app);
    } finally {
      if (app) await app.stop();
      if (standin) await stopHarness(standin.child);
      await after();
      removeScratch(scratch);
    }
    if (skipped) {
      console.log(`SKIP: ${skipped}`);
      process.exit(77);
    }
    process.exit(summary());
  };
  return { paths, scratch, home, step, run };
}
