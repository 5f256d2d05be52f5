// Driving the real test-build program (vornakite-app) through its test-only automation channel:
// one request per line on standard input ("<id> <verb> <text>"), "<id> ok <json>" or
// "<id> err <text>" on standard output, lines starting with "- " for events. Page actions are
// scripts run in the page through the `js` verb; screenshots are pictures of the whole display.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { PATIENCE } from './patience.mjs';

// Small finders every page script may use. They look for what a person sees: a button by its
// accessible name, a field by its label, placeholder or accessible name. A click, a field's typing
// or a route change (`vkGo`, standing for a link followed) is led by the pointer moving, as a
// person's is: the page reports that as the user's activity, so a long run is not locked as idle.
const PAGE_HELPERS = `
  const vkScope = (scope) => (scope === 'dialog' ? document.querySelector('[role="dialog"]')
    : scope === 'document' ? document : scope ? document.querySelector(scope) : document.querySelector('main'));
  const vkName = (el) => (el.getAttribute('aria-label') ?? el.textContent).trim();
  const vkButton = (name, scope) => {
    const root = vkScope(scope);
    if (!root) return null;
    return [...root.querySelectorAll('button, [role="tab"], [role="button"]')].find((b) => vkName(b) === name) ?? null;
  };
  const vkField = (name, scope) => {
    const root = vkScope(scope);
    if (!root) return null;
    const fields = [...root.querySelectorAll('input, textarea, select')];
    const exact = fields.find((i) => i.getAttribute('aria-label') === name || i.getAttribute('placeholder') === name);
    if (exact) return exact;
    const labels = [...root.querySelectorAll('label')];
    const text = (l) => l.textContent.trim();
    const labelled = labels.find((l) => text(l) === name) ?? labels.find((l) => text(l).startsWith(name));
    return (labelled && (labelled.control ?? labelled.querySelector('input, textarea, select'))) ?? null;
  };
  const vkFill = (el, value) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const vkPoint = (el) => el.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
  const vkClick = (el) => { vkPoint(el); el.click(); };
  const vkGo = (route) => { vkPoint(document.body); history.pushState(null, '', route); dispatchEvent(new PopStateEvent('popstate')); };
  const vkText = (b64) => new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
`;

// Texts typed into the page travel base64-encoded and are decoded in the page, so that a typed
// password passes through the program's own process only as the page sends it on (the memory
// scan counts the program's copies, not the automation channel's).
export const hiddenText = (text) => JSON.stringify(Buffer.from(text, 'utf8').toString('base64'));

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Removes a run's scratch folder. The web engine's helper processes may still write their site
// data there for a moment after the program ended, so a folder that fills up again while it is
// removed is tried again.
export function removeScratch(scratch) {
  try {
    rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch (error) {
    console.log(`# the scratch folder ${scratch} stays: ${error.message}`);
  }
}

// Starts the program with `env` added to a copy of this process's environment without HOME and
// the XDG folders (HOME is given), and waits for its page to load. Pictures are kept as
// `<shotPrefix>-<name>.png`, or as `<shotFolder>/<name>.png` when a folder is given; with
// `shotWindow` they hold the program's window alone rather than the whole display.
export async function startRealApp(program, { home, env = {}, shotPrefix = 'real-app', shotFolder = null, shotWindow = false }) {
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  const child = spawn(program, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...base, HOME: home, VORNAKITE_TEST_AUTOMATION: '1', ASAN_OPTIONS: 'detect_leaks=0', ...env },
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

  function waitLine(test, ms) {
    return new Promise((resolve, reject) => {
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
  }

  let nextId = 0;
  // One request to the program; its answer is awaited `ms` (a page busy under load can take
  // seconds to run a script).
  async function call(verb, arg = '', ms = PATIENCE) {
    const id = String(++nextId);
    child.stdin.write(`${id} ${verb}${arg ? ` ${arg}` : ''}\n`);
    let line;
    try {
      line = await waitLine((l) => l.startsWith(`${id} `), ms);
    } catch (error) {
      // Which request went unanswered, and the end of what it asked (a script's own body).
      error.message = `no answer to request ${id} (${verb}) within ${ms} ms: ${error.message}; it asked: ${arg.slice(-200)}`;
      throw error;
    }
    const rest = line.slice(id.length + 1);
    if (rest.startsWith('ok ')) return JSON.parse(rest.slice(3));
    throw new Error(rest);
  }

  // The body runs as an async function in the page, as one line of script (so no line comments),
  // with the finders above in scope.
  const js = (body, ms) => call('js', `${PAGE_HELPERS}\n${body}`.replace(/\s*\n\s*/g, ' '), ms);

  // Runs `body` until it returns `expected` (compared as JSON), or fails after `ms`. A script
  // that fails (the page was between two documents) is tried again.
  async function until(body, expected, ms = PATIENCE) {
    const end = Date.now() + ms;
    let last;
    let failure = null;
    while (Date.now() < end) {
      try {
        // A script is awaited as long as the condition is, and never less than one request.
        last = await js(body, Math.max(30_000, end - Date.now()));
        failure = null;
      } catch (error) {
        if (exited) throw error;
        failure = error;
      }
      if (failure === null && JSON.stringify(last) === JSON.stringify(expected)) return last;
      await pause(100);
    }
    if (failure) throw failure;
    assert.deepEqual(last, expected, body.trim().replace(/\s+/g, ' '));
    return last;
  }

  // Waits until a button of that accessible name is there and enabled, then clicks it.
  const press = (name, { scope, ms = PATIENCE } = {}) =>
    until(
      `const b = vkButton(${JSON.stringify(name)}, ${JSON.stringify(scope ?? null)});
       if (!b || b.disabled) return false; vkClick(b); return true;`,
      true,
      ms,
    );
  // Waits until the field is there, then types `value` into it as the page sees typing.
  const fill = (name, value, { scope, ms = PATIENCE } = {}) =>
    until(
      `const f = vkField(${JSON.stringify(name)}, ${JSON.stringify(scope ?? null)});
       if (!f || f.disabled) return false; vkPoint(f); f.focus(); vkFill(f, vkText(${hiddenText(value)})); return true;`,
      true,
      ms,
    );
  const path = () => js('return location.pathname;');
  const atPath = (wanted, ms = PATIENCE) => until('return location.pathname;', wanted, ms);
  const seen = (selector, ms = PATIENCE) =>
    until(`return document.querySelector(${JSON.stringify(selector)}) !== null;`, true, ms);
  const showsText = (text, ms = PATIENCE) =>
    until(`return document.body.textContent.includes(${JSON.stringify(text)});`, true, ms);

  // A picture of the window as the user sees it, kept beside the build when artifacts are asked
  // for. The finite animations of the page end first and two frames are drawn.
  async function shot(name) {
    const artifacts = process.env.VK_E2E_ARTIFACTS;
    if (!artifacts) return null;
    await js(`const running = document.getAnimations().filter(
                (a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
              await Promise.race([Promise.allSettled(running.map((a) => a.finished)), new Promise((r) => setTimeout(r, 3000))]);
              await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
              return null;`);
    // The X server composes the frame a moment after the page drew it.
    await pause(200);
    const folder = shotFolder ? join(artifacts, shotFolder) : artifacts;
    mkdirSync(folder, { recursive: true });
    const file = join(folder, shotFolder ? `${name}.png` : `${shotPrefix}-${name}.png`);
    const taken = spawnSync('import', ['-display', process.env.DISPLAY, '-window', shotWindow ? programWindow() : 'root', file]);
    assert.equal(taken.status, 0, `screenshot failed: ${taken.stderr}`);
    assert.ok(statSync(file).size > 0, 'empty screenshot');
    return file;
  }

  // Ends the program by closing its input (killed after 5 s).
  async function stop() {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await new Promise((r) => (exited ? r() : child.once('exit', r)));
    clearTimeout(timer);
  }

  // What the page shows, for the report of a failed step.
  async function shown() {
    try {
      return await js('return `${location.pathname}\\n${document.body.innerText}`.slice(0, 2000);');
    } catch {
      return '';
    }
  }

  return { child, lines, waitLine, call, js, until, press, fill, path, atPath, seen, showsText, shot, stop, shown };
}

// The id of the program's window on the display: the largest one titled "VornaKite".
function programWindow() {
  const listed = spawnSync('xwininfo', ['-display', process.env.DISPLAY, '-root', '-tree'], { encoding: 'utf8' });
  assert.equal(listed.status, 0, `xwininfo: ${listed.stderr}`);
  let best = null;
  for (const line of listed.stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "VornaKite".*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+/);
    if (m && (!best || m[2] * m[3] > best.area)) best = { id: m[1], area: m[2] * m[3] };
  }
  assert.ok(best, `no window of the program on the display:\n${listed.stdout}`);
  return best.id;
}

// True when the program serves the built interface of ui/ (not the fixture pages).
export async function servesTheRealInterface(app) {
  return app.js("return document.querySelector('script[src=\"/assets/index.js\"]') !== null;");
}
