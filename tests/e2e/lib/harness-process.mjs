// Starting and stopping the end-to-end harness (vk-e2e-harness) with a private home, and calling
// its endpoints.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { PATIENCE } from './patience.mjs';

// A scratch folder with the home, XDG, runtime and browser profile folders.
export function makeScratch() {
  const scratch = mkdtempSync(join(tmpdir(), 'vk-e2e-'));
  for (const d of ['home', 'home/.local/share', 'home/.config', 'home/.cache', 'home/.local/state', 'runtime', 'profile']) {
    mkdirSync(join(scratch, d), { recursive: true, mode: 0o700 });
  }
  return scratch;
}

// Starts the harness with its home in `scratch`; resolves once it listens. `env` adds variables.
export async function startHarness(harnessPath, scratch, env = {}) {
  const home = join(scratch, 'home');
  const child = spawn(harnessPath, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_STATE_HOME: join(home, '.local/state'),
      XDG_RUNTIME_DIR: join(scratch, 'runtime'),
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
  });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    // A loaded machine can take long to start the harness; only a hung one runs into this.
    const timer = setTimeout(() => reject(new Error('harness did not start')), PATIENCE);
    child.once('exit', (code) => reject(new Error(`harness ended with ${code}`)));
    lines.on('line', (line) => {
      const m = /^port (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

// Closes the harness's (or stand-in's) standard input and waits for it to end (killing it after
// 5 s).
export async function stopHarness(child) {
  child.stdin.end();
  await new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve();
    }, 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

export async function post(base, path, body) {
  const response = await fetch(base + path, { method: 'POST', body: body === undefined ? '' : JSON.stringify(body) });
  return response.json();
}

// Starts the stand-in maker server (tests/standin-maker/server.mjs) with its state in `scratch`
// and its test configuration net.json where the harness and its network helper read it; resolves
// with the stand-in's ready line once it listens.
export async function startStandin(serverPath, scratch) {
  const state = join(scratch, 'maker');
  mkdirSync(state, { recursive: true, mode: 0o700 });
  const child = spawn(
    process.execPath,
    [serverPath, '--state', state, '--config-dir', join(scratch, 'home/.config/vornakite-test'), '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('stand-in maker server did not start')), PATIENCE);
    child.once('exit', (code) => reject(new Error(`stand-in maker server ended with ${code}`)));
    lines.on('line', (line) => {
      let parsed;
      try {
        parsed = JSON.parse(line);
      } catch {
        return;
      }
      if (parsed?.ready) {
        clearTimeout(timer);
        resolve(parsed);
      }
    });
  });
  return { child, info };
}

// A private copy of the network helper (owner-only, as the program places its own) for the
// harness to start through VK_E2E_NET_HELPER.
export function placeHelper(helperPath, scratch) {
  const dir = join(scratch, 'helper');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const target = join(dir, 'vornakite-net-helper');
  copyFileSync(helperPath, target);
  chmodSync(target, 0o700);
  return target;
}
