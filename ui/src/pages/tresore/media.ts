// Media of the open vault in the web view: what it can play, streams fetched into Blob addresses,
// and the system's media controls cleared for every new stream.

/** Size of one ranged request. */
export const STREAM_CHUNK_BYTES = 4 * 1024 * 1024;
/** Above this size a stream is played through Media Source (or its own address) instead of being held in memory. */
export const BLOB_LIMIT_BYTES = 512 * 1024 * 1024;

/** Whether a fresh media element can play a type; a QuickTime video counts when MP4 plays. */
export function canPlayMime(kind: 'audio' | 'video', mime: string | undefined, create: (tag: string) => HTMLMediaElement = (t) => document.createElement(t) as HTMLMediaElement): boolean {
  if (!mime) return false;
  const el = create(kind);
  const can = (m: string) => {
    try {
      return el.canPlayType(m) !== '';
    } catch {
      return false;
    }
  };
  return can(mime) || (kind === 'video' && mime.toLowerCase() === 'video/quicktime' && can('video/mp4'));
}

/** The total size from a "Content-Range: bytes a-b/total" header, or null. */
export function totalOfContentRange(header: string | null): number | null {
  const m = header?.match(/\/(\d+)\s*$/);
  return m ? Number(m[1]) : null;
}

/** What the first look at a stream found. */
export type StreamLook =
  | { kind: 'blob'; url: string }
  /** Larger than the limit, read by ranges: `first` holds the bytes from 0, `total` the size if told. */
  | { kind: 'large'; first: ArrayBuffer; total: number | null; type: string | undefined }
  /** Larger than the limit and not readable by ranges: only the stream address is left. */
  | { kind: 'address' };

/** Reads a whole body, giving up (and cancelling it) once it passes `cap` bytes. */
async function readCapped(res: Response, cap: number): Promise<ArrayBuffer | null> {
  if (!res.body) return res.arrayBuffer();
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > cap) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    parts.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.byteLength;
  }
  return all.buffer;
}

/**
 * Fetches a stream by ranges into a Blob address while it is no larger than `limit`. A larger stream
 * (or one of unknown size that grows past it) ends the fetch: with ranges its first bytes come back
 * for playing through Media Source, without ranges only its address is left.
 */
export async function lookAtStream(url: string, mime: string | undefined, signal?: AbortSignal, fetcher: typeof fetch = fetch, limit = BLOB_LIMIT_BYTES): Promise<StreamLook> {
  const parts: ArrayBuffer[] = [];
  let offset = 0;
  let total: number | null = null;
  // The type Media Source is asked about: the caller's, else the one the stream answers with.
  let type = mime;
  for (;;) {
    const end = offset + STREAM_CHUNK_BYTES - 1;
    const res = await fetcher(url, { headers: { Range: `bytes=${offset}-${end}` }, signal });
    // A stream of unknown size that ended exactly at a chunk boundary.
    if (res.status === 416 && offset > 0 && total === null) break;
    if (!res.ok) throw new Error(`stream status ${res.status}`);
    type = type ?? (res.headers.get('Content-Type') || undefined);
    if (res.status !== 206) {
      // No ranges: the whole body comes at once, and only if it fits.
      const told = res.headers.get('Content-Length');
      const body = told !== null && Number(told) > limit ? null : await readCapped(res, limit);
      if (!body) {
        await res.body?.cancel().catch(() => undefined);
        return { kind: 'address' };
      }
      return { kind: 'blob', url: URL.createObjectURL(new Blob([body], mime ? { type: mime } : undefined)) };
    }
    total = total ?? totalOfContentRange(res.headers.get('Content-Range'));
    const chunk = await res.arrayBuffer();
    parts.push(chunk);
    offset += chunk.byteLength;
    if ((total !== null && total > limit) || offset > limit) return { kind: 'large', first: parts[0], total, type };
    const whole = total !== null ? offset >= total : chunk.byteLength < STREAM_CHUNK_BYTES;
    if (chunk.byteLength === 0 || whole) break;
  }
  return { kind: 'blob', url: URL.createObjectURL(new Blob(parts, mime ? { type: mime } : undefined)) };
}

/** A stream in one Blob address, or null when it is larger than the limit. */
export async function fetchStreamToBlobUrl(url: string, mime: string | undefined, signal?: AbortSignal, fetcher: typeof fetch = fetch): Promise<string | null> {
  const look = await lookAtStream(url, mime, signal, fetcher);
  return look.kind === 'blob' ? look.url : null;
}

const SESSION_ACTIONS = ['play', 'pause', 'stop', 'seekbackward', 'seekforward', 'seekto', 'previoustrack', 'nexttrack'] as const;

/** Forgets what the system's media controls show and do. */
export function clearMediaSession(): void {
  const session = (navigator as Navigator & { mediaSession?: MediaSession }).mediaSession;
  if (!session) return;
  try {
    session.metadata = null;
  } catch {
    // not settable here
  }
  for (const action of SESSION_ACTIONS) {
    try {
      session.setActionHandler(action, null);
    } catch {
      // an action this web view does not know
    }
  }
}

/** Heights of the 40 bars before playback. */
export function restingBars(): number[] {
  return Array.from({ length: 40 }, (_, i) => 18 + ((7 * i) % 36));
}

/** The 40 bar heights of 128 frequency bins: averages of three bins, as percent, 10 to 90. */
export function barsOfBins(bins: ArrayLike<number>): number[] {
  return Array.from({ length: 40 }, (_, t) => {
    const avg = (bins[3 * t] + bins[3 * t + 1] + bins[3 * t + 2]) / 3;
    return Math.min(90, Math.max(10, Math.round((avg / 255) * 100)));
  });
}
