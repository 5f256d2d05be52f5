// What a picture of a page must not show: anything wider than the window (the page would scroll
// sideways or cut its text off), anything sticking out of the right edge of its card or dialog,
// and a text key in place of its text (a translation missing from the tables). Shared by the runs in Chromium and in the real program.
import assert from 'node:assert/strict';

// Runs in the page (Playwright's evaluate takes it as it is; the real program's automation as
// `return (${screenFaults})(roots);`, so the body holds no line comments). `roots` selects what
// is looked at: the page itself and, in the real program, an open dialog too.
export function screenFaults(roots = 'main') {
  const scope = [...document.querySelectorAll(roots)];
  const wide = [...new Set(scope.flatMap((root) => [root, ...root.querySelectorAll('*')]))]
    .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && getComputedStyle(el).position !== 'fixed')
    .filter((el) => !el.closest('.vk-image-stage, .vk-table, [aria-hidden="true"]'))
    .slice(0, 3)
    .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
  const clipped = (el, box) => {
    for (let up = el.parentElement; up && up !== box; up = up.parentElement) {
      if (getComputedStyle(up).overflowX !== 'visible') return true;
    }
    return false;
  };
  const outside = [];
  const boxes = scope.flatMap((root) => [root, ...root.querySelectorAll('.vk-card, [role="dialog"]')])
    .filter((box) => box.matches('.vk-card, [role="dialog"]'));
  for (const box of new Set(boxes)) {
    const edge = box.getBoundingClientRect().right;
    for (const el of box.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= edge + 1) continue;
      if (el.closest('.vk-image-stage, .vk-table, [aria-hidden="true"]') || clipped(el, box)) continue;
      outside.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} in ${box.className || box.tagName.toLowerCase()}`);
    }
  }
  const text = scope.map((root) => root.innerText ?? '').join('\n');
  const keys = text.match(/\b[a-z]+(?:_[a-z]+)*\.[a-z]+_[a-z_]+\b/g) ?? [];
  return { wide, outside: [...new Set(outside)].slice(0, 3), keys, pageWidth: document.documentElement.scrollWidth, window: window.innerWidth };
}

// Fails with `what` (the picture's name) when `found` (screenFaults' answer) shows a fault.
export function assertNoScreenFaults(found, what) {
  assert.deepEqual(found.wide, [], `${what}: wider than the window`);
  assert.ok(found.pageWidth <= found.window, `${what}: the document is ${found.pageWidth} px wide in ${found.window}`);
  assert.deepEqual(found.outside, [], `${what}: out of its card`);
  assert.deepEqual(found.keys, [], `${what}: text keys shown`);
}
