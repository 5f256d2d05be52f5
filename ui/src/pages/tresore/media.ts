// Media of the open vault in the web view: what it can play, streams fetched into Blob addresses,
// and the system's media controls cleared for every new stream.

/** Size of one ranged request. */
export const STREAM_CHUNK_BYTES = 4 * 1024 * 1024;
/** Above this size a stream is played from its own address instead of being held in memory. */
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

/**
 * Fetches a stream by ranges into a Blob address. Resolves to null when the stream is larger than
 * the limit or the server ignores ranges with a size above it; the caller then plays the stream
 * address itself.
 */
export async function fetchStreamToBlobUrl(url: string, mime: string | undefined, signal?: AbortSignal, fetcher: typeof fetch = fetch): Promise<string | null> {
  const parts: ArrayBuffer[] = [];
  let offset = 0;
  let total: number | null = null;
  for (;;) {
    const end = offset + STREAM_CHUNK_BYTES - 1;
    const res = await fetcher(url, { headers: { Range: `bytes=${offset}-${end}` }, signal });
    if (!res.ok) throw new Error(`stream status ${res.status}`);
    if (res.status === 200) {
      // No ranges: the whole body came at once.
      const len = Number(res.headers.get('Content-Length') ?? '0');
      if (len > BLOB_LIMIT_BYTES) return null;
      const body = await res.arrayBuffer();
      return URL.createObjectURL(new Blob([body], mime ? { type: mime } : undefined));
    }
    total = total ?? totalOfContentRange(res.headers.get('Content-Range'));
    if (total !== null && total > BLOB_LIMIT_BYTES) return null;
    const chunk = await res.arrayBuffer();
    parts.push(chunk);
    offset += chunk.byteLength;
    if (chunk.byteLength === 0 || total === null || offset >= total) break;
  }
  return URL.createObjectURL(new Blob(parts, mime ? { type: mime } : undefined));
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
      session.setActionHandler(action as MediaSessionAction, null);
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
