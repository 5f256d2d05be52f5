// The calling routine behind every command wrapper, with the small read cache that spares the back
// end repeated reads when several panels ask for the same thing at once.
import { invoke } from '../bridge';
import {
  CACHED_READS,
  HARDWARE_COMMANDS,
  READONLY_COMMANDS,
  SESSION_COMMANDS,
  STICKY_READS,
} from './commands.gen';

export const CACHE_TTL_MS = 60_000;

interface Stored {
  at: number;
  value: unknown;
}

const values = new Map<string, Stored>();
const inFlight = new Map<string, Promise<unknown>>();
let generation = 0;

function commandOf(key: string): string {
  const colon = key.indexOf(':');
  return colon < 0 ? key : key.slice(0, colon);
}

function reset(hard: boolean) {
  generation += 1;
  for (const store of [values, inFlight] as Map<string, unknown>[]) {
    for (const key of [...store.keys()]) {
      if (hard || !STICKY_READS.has(commandOf(key))) store.delete(key);
    }
  }
}

/** Empties the read cache; a hard reset also drops the security-key reads. */
export function forgetCachedReads(hard = false): void {
  reset(hard);
}

function cacheKey(name: string, args?: object): string {
  return args === undefined ? name : `${name}:${JSON.stringify(args)}`;
}

export async function cachedInvoke<T = unknown>(name: string, args?: object): Promise<T> {
  if (SESSION_COMMANDS.has(name) || HARDWARE_COMMANDS.has(name)) reset(true);
  else if (!READONLY_COMMANDS.has(name)) reset(false);

  if (SESSION_COMMANDS.has(name)) {
    try {
      return (await invoke(name, args)) as T;
    } finally {
      reset(true);
    }
  }

  if (!CACHED_READS.has(name) && !STICKY_READS.has(name)) {
    return (await invoke(name, args)) as T;
  }

  const key = cacheKey(name, args);
  const stored = values.get(key);
  if (stored && (STICKY_READS.has(name) || Date.now() - stored.at < CACHE_TTL_MS)) {
    return stored.value as T;
  }

  const pending = inFlight.get(key);
  if (pending) return (await pending) as T;

  const noted = generation;
  const call = invoke(name, args);
  inFlight.set(key, call);
  const settle = () => {
    if (inFlight.get(key) === call) inFlight.delete(key);
  };
  // Registered before the caller awaits, so the stores are up to date when the caller resumes.
  call.then(
    (value) => {
      if (generation === noted) values.set(key, { at: Date.now(), value });
      settle();
    },
    settle,
  );
  return (await call) as T;
}
