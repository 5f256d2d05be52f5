// Time arithmetic of TOTP codes as the pages show them.

function periodSeconds(period: unknown): number {
  return typeof period === 'number' && Number.isFinite(period) && period > 0 ? Math.trunc(period) || 30 : 30;
}

/** The number of the time step that holds the moment `nowMs`. */
export function totpTimeStep(period: unknown, nowMs: number): number {
  return Math.floor(nowMs / (1000 * periodSeconds(period)));
}

/** Whole seconds until the current code rolls over. */
export function totpSecondsLeft(period: unknown, nowMs: number): number {
  const p = periodSeconds(period);
  const left = Math.ceil(((totpTimeStep(p, nowMs) + 1) * 1000 * p - nowMs) / 1000);
  return left > 0 ? left : 0;
}
