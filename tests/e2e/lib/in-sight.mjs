// Whether the user sees an element whole where it stands: its box cut by the window and by every
// box around it that clips what it holds (a dialog's scrolling body, a page that scrolls), and not
// lying under anything else. Shared by the runs in Chromium and in the real program.

// Runs in the page (Playwright's evaluate takes it as it is; the real program's automation as
// `return (${boxInSight})(selector);`, so the body holds no line comments). Nothing is scrolled:
// the answer is what the window shows as it stands. A box that clips does so inside its border.
export function boxInSight(selector) {
  const el = document.querySelector(selector);
  if (!el) return { missing: selector };
  const box = el.getBoundingClientRect();
  let seen = { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
  const cut = (r) => {
    seen = {
      left: Math.max(seen.left, r.left),
      top: Math.max(seen.top, r.top),
      right: Math.min(seen.right, r.right),
      bottom: Math.min(seen.bottom, r.bottom),
    };
  };
  cut({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight });
  for (let up = el.parentElement; up; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const r = up.getBoundingClientRect();
    const left = r.left + up.clientLeft;
    const top = r.top + up.clientTop;
    cut({ left, top, right: left + up.clientWidth, bottom: top + up.clientHeight });
  }
  const round = (r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v)]));
  const whole =
    seen.left <= box.left + 1 && seen.top <= box.top + 1 && seen.right >= box.right - 1 && seen.bottom >= box.bottom - 1;
  const hit = whole ? document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2) : null;
  return {
    whole,
    covered: whole && !(hit && el.contains(hit)),
    box: round({ left: box.left, top: box.top, right: box.right, bottom: box.bottom }),
    seen: round(seen),
    window: [window.innerWidth, window.innerHeight],
  };
}
