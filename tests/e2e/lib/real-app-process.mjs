// Starting a real test-build program (vornakite-app and its variants) with a private home and
// driving it through its test-only automation channel: one request per line on standard input
// ("<id> <verb> <text>"), "<id> ok <json>" or "<id> err <text>" on standard output, and event
// lines starting with "- ". Run inside tests/display/rig.sh (display, session bus, software TPM).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

export async function startRealApp(program, env = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'vk-real-app-'));
  const home = join(scratch, 'home');
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const inherited = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  const child = spawn(program, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...inherited, HOME: home, VORNAKITE_TEST_AUTOMATION: '1', ASAN_OPTIONS: 'detect_leaks=0', ...env },
  });

  const lines = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  let exited = false;
  child.once('exit', () => {
    exited = true;
    for (const w of [...waiters]) w();
  });

  const waitLine = (test, ms) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = lines.find(test);
        if (found !== undefined) {
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        } else if (exited) {
          waiters.delete(check);
          clearTimeout(timer);
          reject(new Error('the program ended'));
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error('timed out'));
      }, ms);
      waiters.add(check);
      check();
    });

  let nextId = 0;
  const call = async (verb, arg = '', ms = 20_000) => {
    const id = String(++nextId);
    child.stdin.write(`${id} ${verb}${arg ? ` ${arg}` : ''}\n`);
    const line = await waitLine((l) => l.startsWith(`${id} `), ms).catch((error) => {
      throw new Error(`${verb} ${arg.slice(0, 80)}: ${error.message}`);
    });
    const rest = line.slice(id.length + 1);
    if (rest.startsWith('ok ')) return JSON.parse(rest.slice(3));
    throw new Error(rest);
  };
  // The body runs as an async function in the page; one line of script.
  const js = (body, ms) => call('js', body.replace(/\s*\n\s*/g, ' '), ms);
  const until = async (body, expected, ms = 15_000) => {
    const end = Date.now() + ms;
    let last;
    while (Date.now() < end) {
      last = await js(body);
      if (last === expected) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(last, expected, body);
  };
  const stop = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await new Promise((r) => (exited ? r() : child.once('exit', r)));
    clearTimeout(timer);
    rmSync(scratch, { recursive: true, force: true });
  };
  await waitLine((l) => l.startsWith('- loaded'), 60_000);
  return { call, js, until, stop, scratch, home };
}

// True when the program serves the built interface of ui/ (not the fixture pages).
export async function servesTheRealInterface(app) {
  return app.js("return document.querySelector('script[src=\"/assets/index.js\"]') !== null;");
}
