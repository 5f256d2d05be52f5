// Where the program's window sits on the X display.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

// The program's window on the screen: where its largest window titled "VornaKite" sits (with a
// window manager, inside the manager's frame).
export function windowGeometry() {
  const listed = spawnSync('xwininfo', ['-display', process.env.DISPLAY, '-root', '-tree'], { encoding: 'utf8' });
  assert.equal(listed.status, 0, `xwininfo: ${listed.stderr}`);
  let best = null;
  for (const line of listed.stdout.split('\n')) {
    if (!line.includes('"VornaKite"')) continue;
    const m = line.match(/(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$/);
    if (!m) continue;
    const [w, h, x, y] = m.slice(1).map(Number);
    if (!best || w * h > best.w * best.h) best = { w, h, x, y };
  }
  assert.ok(best, listed.stdout);
  return best;
}
