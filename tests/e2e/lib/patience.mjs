// How long a wait for something that must happen may last. A loaded machine can be many times
// slower than a quiet one, so only a hung program or page runs into it; waits for something that
// must not happen keep their own short times.
export const PATIENCE = 240_000;
