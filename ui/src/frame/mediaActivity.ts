// Watching or listening produces no input events; players stamp this mark so that the idle timer
// still learns that someone is there.
let last = 0;

export function markMediaActivity(now: number = Date.now()): void {
  last = now;
}

export function lastMediaActivity(): number {
  return last;
}
