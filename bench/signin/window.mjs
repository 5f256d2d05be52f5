#!/usr/bin/env node
// The password step and the PIN check as the user waits for them in the real window: the bench
// build of vornakite-app under the display rig, driven like the end-to-end runs on the real
// program (tests/e2e/lib), at this machine's own key derivation costs. The first start makes a
// login picture from a 12-megapixel PNG (ImageMagick); then every round locks, enters the PIN on
// the pad, picks the picture on the sign-in page, types the password and presses Enter through
// XTest (vk-key-press), and waits for the dashboard. Beside each round the floor runs in a process
// of its own (bench_signin_floor: the derivation at the payload's costs, one save, one extraction,
// the PIN's derivation at its record's passes).
//
// While a step runs, the program's process is sampled: its most resident anonymous mapping (the
// key derivation's memory) with its resident and huge-page parts, and the CPU time and run-queue wait
// of the program and of its web process. The floor's process is sampled the same way.
//
//   VK_SIGNIN_RESULTS=<results.json> node window.mjs <vornakite-app> <vk-key-press> <bench_signin_floor>
// with VK_SIGNIN_ROUNDS rounds (3). The program's trace (VORNAKITE_TEST_STARTUP_TRACE=1) goes to
// this process's standard error; run.sh --window reads it with the results.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { realAppOnboarding } from '../../tests/e2e/lib/real-app-onboarding.mjs';
import { realAppRun } from '../../tests/e2e/lib/real-app-run.mjs';
import { PATIENCE } from '../../tests/e2e/lib/patience.mjs';
import { windowGeometry } from '../../tests/e2e/lib/window-geometry.mjs';

const { paths, home, step, run } = realAppRun('window.mjs', {
  args: ['<vornakite-app>', '<vk-key-press>', '<bench_signin_floor>'],
  scratchPrefix: 'vk-signin-window-',
});
const [, keyPress, floorProgram] = paths;
const resultsFile = process.env.VK_SIGNIN_RESULTS;
const ROUNDS = Math.max(1, Number(process.env.VK_SIGNIN_ROUNDS ?? 3));
const PIN = '135790';
const MASTER = 'correct horse battery Qz81';
const monotonic = () => Number(process.hrtime.bigint()) / 1e9;
const TICK = 100; // clock ticks per second of /proc/<pid>/stat

// --- Sampling /proc ------------------------------------------------------------------------

function readText(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

// The anonymous mapping of the process with the most resident memory (the engine's reservations
// of address space are larger, but hold next to nothing): size, resident and huge-page kB.
function largestRegion(pid) {
  const smaps = readText(`/proc/${pid}/smaps`);
  if (smaps === null) return null;
  let best = null;
  let current = null;
  for (const line of smaps.split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$/);
    if (head) {
      current = head[3] === '0' && head[4] === '' ? { start: head[1], size: 0, rss: 0, huge: 0 } : null;
      continue;
    }
    if (!current) continue;
    const field = line.match(/^(\w+):\s+(\d+) kB/);
    if (!field) continue;
    if (field[1] === 'Size') current.size = Number(field[2]);
    if (field[1] === 'Rss') current.rss = Number(field[2]);
    if (field[1] === 'AnonHugePages') {
      current.huge = Number(field[2]);
      if (!best || current.rss > best.rss) best = current;
    }
  }
  return best;
}

// CPU seconds (user, system) of the whole process, dead threads included, and the run-queue wait
// and run time of its live threads (schedstat, seconds).
function processTimes(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  if (stat === null) return null;
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const threads = {};
  for (const tid of readdirSync(`/proc/${pid}/task`, { withFileTypes: false }).map(String)) {
    const s = readText(`/proc/${pid}/task/${tid}/schedstat`);
    const c = readText(`/proc/${pid}/task/${tid}/comm`);
    if (s === null) continue;
    const [run, wait] = s.trim().split(' ').map(Number);
    threads[tid] = { name: (c ?? '').trim(), run: run / 1e9, wait: wait / 1e9 };
  }
  return { user: Number(f[11]) / TICK, system: Number(f[12]) / TICK, threads };
}

function children(parent) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readText(`/proc/${name}/stat`);
    if (stat === null) continue;
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === parent) found.push({ pid: Number(name), comm });
  }
  return found;
}

// The kernel's counters of huge-page faults, compaction and direct reclaim (machine-wide: other
// processes add to them too, so they are read beside the step, not as its own).
const VMSTAT_KEYS = ['thp_fault_alloc', 'thp_fault_fallback', 'compact_stall', 'compact_success', 'compact_fail',
  'allocstall_movable', 'pgscan_direct'];
function vmstat() {
  const values = {};
  for (const line of (readText('/proc/vmstat') ?? '').split('\n')) {
    const [key, value] = line.split(' ');
    if (VMSTAT_KEYS.includes(key)) values[key] = Number(value);
  }
  return values;
}

// Samples `pids` every 100 ms until stopped: the region's largest size, resident and huge-page
// figures, per process the CPU and wait over the whole sampling (threads that ended between two
// samples keep their last figures), and the kernel's counters over it.
function sampler(pids) {
  const first = {};
  const last = {};
  const seenThreads = {};
  const region = { size: 0, rss: 0, huge: 0, samples: 0, hugeAtFull: null };
  const take = () => {
    for (const pid of pids) {
      const t = processTimes(pid);
      if (!t) continue;
      first[pid] ??= t;
      last[pid] = t;
      seenThreads[pid] ??= {};
      for (const [tid, th] of Object.entries(t.threads)) seenThreads[pid][tid] = th;
    }
    const r = largestRegion(pids[0]);
    if (r && r.rss >= 64 * 1024) {
      region.samples++;
      region.size = Math.max(region.size, r.size);
      region.rss = Math.max(region.rss, r.rss);
      region.huge = Math.max(region.huge, r.huge);
    }
  };
  const vmBefore = vmstat();
  take();
  const timer = setInterval(take, 100);
  return {
    stop() {
      clearInterval(timer);
      take();
      const vmAfter = vmstat();
      const vm = Object.fromEntries(VMSTAT_KEYS.map((k) => [k, (vmAfter[k] ?? 0) - (vmBefore[k] ?? 0)]));
      const out = { region, vmstat: vm, processes: {} };
      for (const pid of pids) {
        if (!first[pid]) continue;
        let wait = 0;
        let ran = 0;
        const busiest = [];
        for (const [tid, th] of Object.entries(seenThreads[pid])) {
          const before = first[pid].threads[tid] ?? { run: 0, wait: 0 };
          const dRun = th.run - before.run;
          const dWait = th.wait - before.wait;
          ran += dRun;
          wait += dWait;
          if (dRun > 0.05) busiest.push({ tid: Number(tid), name: th.name, run: +dRun.toFixed(3), wait: +dWait.toFixed(3) });
        }
        busiest.sort((a, b) => b.run - a.run);
        out.processes[pid] = {
          user: +(last[pid].user - first[pid].user).toFixed(2),
          system: +(last[pid].system - first[pid].system).toFixed(2),
          threadRun: +ran.toFixed(3),
          threadWait: +wait.toFixed(3),
          busiest: busiest.slice(0, 8),
        };
      }
      return out;
    },
  };
}

// --- The page --------------------------------------------------------------------------------

function pressKey(name) {
  const win = windowGeometry();
  const sent = spawnSync(keyPress, [String(win.x + (win.w >> 1)), String(win.y + (win.h >> 1)), name], { encoding: 'utf8' });
  assert.equal(sent.status, 0, `key press: ${sent.stderr}`);
}

// The page notes when `condition` first holds, looked for at every frame, in monotonic seconds of
// the page (performance.now) together with the moment the watch began.
const watch = (slot, condition) =>
  `window.${slot} = new Promise((done) => { const look = () => (${condition}) ? done(performance.now()) :
     requestAnimationFrame(look); look(); }); return null;`;

function runFloor(picture) {
  return new Promise((resolve, reject) => {
    const child = spawn(floorProgram, [picture], { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'inherit'] });
    const sampled = sampler([child.pid]);
    let text = '';
    child.stdout.on('data', (d) => (text += d));
    child.once('exit', (code) => {
      const samples = sampled.stop();
      if (code !== 0) return reject(new Error(`floor program ended with ${code}`));
      const f = text.trim().split(/\s+/);
      const values = {};
      for (let i = 0; i < f.length; i += 2) values[f[i]] = Number(f[i + 1]);
      resolve({ ...values, samples });
    });
  });
}

const results = { rounds: [], load: [] };

await run({
  appOptions: {
    shotPrefix: 'signin-window',
    // The machine's own costs for the PIN and the login picture; only the backup file, which the
    // step does not touch, is made at a lowered cost.
    env: { VORNAKITE_TEST_BACKUP_ARGON2: '8192,1,1', VORNAKITE_TEST_STARTUP_TRACE: '1' },
  },
  steps: async (app) => {
    const { js, until, press, fill, atPath, seen, call } = app;
    const onboarding = realAppOnboarding({ app, home, PIN, MASTER });
    // A photo of 12 megapixels from ImageMagick in place of the onboarding's noise picture.
    const made = spawnSync('convert', ['-seed', '7', '-size', '4000x3000', 'plasma:fractal', '-depth', '8',
      `PNG24:${onboarding.picture}`], { encoding: 'utf8' });
    assert.equal(made.status, 0, `convert: ${made.stderr}`);
    for (const [name, body] of onboarding.steps) await step(name, body);

    const programPid = app.child.pid;
    for (let round = 1; round <= ROUNDS; round++) {
      await step(`round ${round}`, async () => {
        results.load.push(readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
        const locked = await js("vkPoint(document.body); window.__VORNAKITE__.invoke('lock_app', {}); return null;");
        assert.equal(locked, null);
        await atPath('/unlock', PATIENCE);
        await seen('main[data-page="unlock"]');
        await onboarding.pressPad(PIN);
        const web = children(programPid).filter((c) => c.comm.startsWith('WebKitWebProces')).map((c) => c.pid);
        // The PIN: from the click on Unlock to the start page.
        const pinWatch = sampler([programPid, ...web]);
        const pinStart = monotonic();
        await press('Unlock');
        await atPath('/', PATIENCE);
        await seen('main[data-page="landing"]');
        const pinEnd = monotonic();
        const pinSamples = pinWatch.stop();

        // The start page either remembers the picture (only its password asked for) or offers the
        // sign-in tab, where the picture is picked; then the password, and Enter from the keyboard.
        let layout = null;
        for (const end = Date.now() + PATIENCE; layout === null && Date.now() < end;) {
          layout = await js(`return document.querySelector('main[data-layout="login-found"]') ? 'found'
            : vkButton('Sign In') ? 'tabs' : null;`);
          if (layout === null) await new Promise((r) => setTimeout(r, 100));
        }
        if (layout === 'found') {
          await fill('••••••••', MASTER);
        } else {
          await call('queue-dialog', JSON.stringify(onboarding.picture));
          await press('Sign In');
          await press('Browse');
          await until("return vkButton('Unlock login file') !== null;", true);
          await fill('••••••••', MASTER);
        }
        await js(watch('__vkDashboard', "location.pathname === '/dashboard' && document.querySelector('.vk-rail') !== null"));
        await js(`window.__vkEnter = null; addEventListener('keydown', (e) => {
            if (e.key === 'Enter' && window.__vkEnter === null) window.__vkEnter = performance.now(); }, { capture: true });
            return null;`);
        const web2 = children(programPid).filter((c) => c.comm.startsWith('WebKitWebProces')).map((c) => c.pid);
        const stepWatch = sampler([programPid, ...web2]);
        const enterSent = monotonic();
        pressKey('Return');
        const shown = await js('const at = await window.__vkDashboard; return { enter: window.__vkEnter, at };', PATIENCE);
        const stepEnd = monotonic();
        const stepSamples = stepWatch.stop();
        assert.notEqual(shown.enter, null, 'the page saw no Enter');
        await seen('.vk-rail');

        const floor = await runFloor(onboarding.picture);
        results.rounds.push({
          round,
          step: (shown.at - shown.enter) / 1000,
          stepDriver: stepEnd - enterSent,
          enterSent,
          pin: pinEnd - pinStart,
          pinStart,
          floor,
          stepSamples,
          pinSamples,
        });
        writeFileSync(resultsFile, JSON.stringify(results, null, 1));
      });
    }
  },
});
