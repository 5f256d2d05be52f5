// The paced progress of slow back-end work: 95 % after ten seconds, then a creep towards 99 %.
// Only the back end's answer sets 100 %.
export const PACE_TICK_MS = 50;

export function pacedProgress(elapsedMs: number): number {
  const t = Math.max(0, elapsedMs);
  if (t > 15000) return Math.min(95 + Math.min(((t - 15000) / 10000) * 4, 4), 99);
  return Math.min((t / 10000) * 95, 95);
}

/** How far segment i (0 to 4) of a five-part bar is filled. */
export function segmentFill(progress: number, i: number): number {
  return Math.min(Math.max((progress - 20 * i) / 20, 0), 1);
}

/** "[03/05]" for step index 2. */
export function stepCounter(stepIndex: number): string {
  return `[${String(stepIndex + 1).padStart(2, '0')}/05]`;
}

/** "02:05" for 125 seconds. */
export function countdownText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}
