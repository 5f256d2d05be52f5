// Streams larger than the Blob limit, played through Media Source: ranges appended in order as
// playback needs them, played data dropped when the browser's buffer is full.
import { lookAtStream, STREAM_CHUNK_BYTES } from './media';

/** Seconds of media kept buffered ahead of the playing position. */
export const AHEAD_SECONDS = 30;
/** Seconds behind the playing position that survive when the buffer is full. */
export const KEEP_BEHIND_SECONDS = 10;
/** How often the feeder looks again when the player reports nothing. */
const RECHECK_MS = 1000;
/**
 * The preview server forgets a stream address unused for two minutes; a waiting feeder reads one
 * byte after this long so that playback can go on after a long pause.
 */
export const KEEP_ALIVE_MS = 60_000;

const MP4_TYPES = /^(audio|video)\/(mp4|x-m4a|x-m4v)$/;

/** Where a word (text or byte values) first occurs in the bytes, or -1. */
function findAscii(bytes: Uint8Array, word: string | number[]): number {
  const w = typeof word === 'string' ? [...word].map((c) => c.charCodeAt(0)) : word;
  outer: for (let i = 0; i + w.length <= bytes.length; i++) {
    for (let j = 0; j < w.length; j++) if (bytes[i + j] !== w[j]) continue outer;
    return i;
  }
  return -1;
}

/** WebM track codec ids and the codec names a source buffer type gives them. */
const WEBM_CODECS: [string, string][] = [
  ['V_VP8', 'vp8'],
  ['V_VP9', 'vp9'],
  ['V_AV1', 'av01.0.08M.08'],
  ['A_OPUS', 'opus'],
  ['A_VORBIS', 'vorbis'],
];

/** A WebM cluster's element id: media data starts there. */
const WEBM_CLUSTER = [0x1f, 0x43, 0xb6, 0x75];

/** The bytes before `marker`, where the track descriptions are; all of them without it. */
function before(bytes: Uint8Array, marker: string | number[]): Uint8Array {
  const at = findAscii(bytes, marker);
  return at < 0 ? bytes : bytes.subarray(0, at);
}

/**
 * The codecs of the tracks described in the first bytes of a WebM or MP4 stream (media data is not
 * searched), as a type parameter list.
 */
export function codecsOf(plain: string, bytes: Uint8Array): string[] {
  if (plain.endsWith('/webm')) {
    const head = before(bytes, WEBM_CLUSTER);
    return WEBM_CODECS.filter(([id]) => findAscii(head, id) >= 0).map(([, name]) => name);
  }
  const head = before(bytes, 'moof');
  const codecs: string[] = [];
  const avc = findAscii(head, 'avcC');
  if (avc >= 0 && avc + 7 < head.length) codecs.push(`avc1.${[...head.subarray(avc + 5, avc + 8)].map((b) => b.toString(16).padStart(2, '0')).join('').toUpperCase()}`);
  if (findAscii(head, 'mp4a') >= 0) codecs.push('mp4a.40.2');
  return codecs;
}

/**
 * The type to open a source buffer with, or null when Media Source cannot take this stream: the
 * type as given, then its container type with the codecs its first bytes name, then the container
 * type alone. MP4 only plays this way when it is fragmented.
 */
export function mediaSourceType(type: string | undefined, first: ArrayBuffer, ms: typeof MediaSource | undefined = globalThis.MediaSource): string | null {
  if (!type || typeof ms?.isTypeSupported !== 'function') return null;
  const plain = type.split(';')[0].trim().toLowerCase();
  const head = new Uint8Array(first);
  if (MP4_TYPES.test(plain) && findAscii(head, 'mvex') < 0 && findAscii(head, 'moof') < 0) return null;
  const codecs = codecsOf(plain, head);
  const candidates = [type, ...(codecs.length > 0 ? [`${plain}; codecs="${codecs.join(',')}"`] : []), plain];
  for (const t of candidates) {
    try {
      if (ms.isTypeSupported(t)) return t;
    } catch {
      // an unparsable type
    }
  }
  return null;
}

class Stopped extends Error {}
class AppendFailed extends Error {}

export interface MediaSourceStream {
  url: string;
  type: string;
  /** Bytes the stream has read so far, from 0. */
  first: ArrayBuffer;
  total: number | null;
  signal: AbortSignal;
  /** The element playing the stream, once it exists. */
  media: () => HTMLMediaElement | null;
  fetcher?: typeof fetch;
}

/**
 * A `blob:` address of a MediaSource fed from the stream by ranges. Aborting the signal stops the
 * feeding; the caller revokes the address. A failure ends the stream with an error, which the media
 * element reports.
 */
export function playThroughMediaSource(s: MediaSourceStream): string {
  const source = new MediaSource();
  const address = URL.createObjectURL(source);
  source.addEventListener('sourceopen', () => void feed(source, s), { once: true });
  return address;
}

/** Waits for what `arm` watches; aborting the signal rejects with Stopped. `arm` returns its undoing. */
function until(signal: AbortSignal, arm: (done: () => void, fail: (e: Error) => void) => () => void): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal.aborted) {
      reject(new Stopped());
      return;
    }
    let disarm: (() => void) | null = null;
    let over = false;
    const finish = (e?: Error) => {
      if (over) return;
      over = true;
      disarm?.();
      signal.removeEventListener('abort', onAbort);
      if (e) reject(e);
      else resolve();
    };
    const onAbort = () => finish(new Stopped());
    signal.addEventListener('abort', onAbort);
    disarm = arm(() => finish(), finish);
    if (over) disarm();
  });
}

/** Resolves when the buffer has finished its current change; an error of that change rejects. */
function settled(sb: SourceBuffer, signal: AbortSignal): Promise<void> {
  if (!sb.updating) return signal.aborted ? Promise.reject(new Stopped()) : Promise.resolve();
  return until(signal, (done, fail) => {
    const failed = () => fail(new AppendFailed());
    sb.addEventListener('updateend', done);
    sb.addEventListener('error', failed);
    return () => {
      sb.removeEventListener('updateend', done);
      sb.removeEventListener('error', failed);
    };
  });
}

/** Resolves when the player moves on (or after a while): time passes, a seek, a start. */
function playerMoves(el: HTMLMediaElement | null, signal: AbortSignal): Promise<void> {
  const names = ['timeupdate', 'seeking', 'play'] as const;
  return until(signal, (done) => {
    const timer = setTimeout(done, RECHECK_MS);
    for (const n of names) el?.addEventListener(n, done);
    return () => {
      clearTimeout(timer);
      for (const n of names) el?.removeEventListener(n, done);
    };
  });
}

function isQuotaError(e: unknown): boolean {
  return (e as { name?: unknown })?.name === 'QuotaExceededError';
}

/** End of the buffered range that holds `t`, or `t` when nothing is buffered there. */
function bufferedEnd(ranges: TimeRanges, t: number): number {
  for (let i = 0; i < ranges.length; i++) if (ranges.start(i) <= t + 0.25 && ranges.end(i) >= t) return ranges.end(i);
  return t;
}

async function feed(source: MediaSource, s: MediaSourceStream): Promise<void> {
  const { signal } = s;
  const fetcher = s.fetcher ?? fetch;
  if (signal.aborted) return;
  let sb: SourceBuffer;
  try {
    sb = source.addSourceBuffer(s.type);
  } catch {
    source.endOfStream('decode');
    return;
  }
  let pending: ArrayBuffer | null = s.first;
  let offset = s.first.byteLength;
  let total = s.total;
  let ended = false;
  // Where the stream's media begins, once its first range is in.
  let firstStart: number | null = null;

  const now = () => s.media()?.currentTime ?? 0;
  let lastRead = Date.now();
  const read = (from: number, to: number) => {
    lastRead = Date.now();
    return fetcher(s.url, { headers: { Range: `bytes=${from}-${to}` }, signal });
  };
  // Waits for the player; a long wait keeps the stream address alive.
  const waitForPlayer = async () => {
    if (Date.now() - lastRead >= KEEP_ALIVE_MS) await (await read(0, 0)).body?.cancel();
    await playerMoves(s.media(), signal);
  };

  // A seek back into data that the browser or the feeder dropped earlier.
  const seekedBack = () => firstStart !== null && sb.buffered.length > 0 && now() + 0.5 >= firstStart && now() < sb.buffered.start(0) - 0.5;

  // Drops what lies more than KEEP_BEHIND_SECONDS behind the playing position and what lies beyond
  // a gap ahead of it (left from before a seek); false if there is nothing to drop.
  const dropPlayed = async (): Promise<boolean> => {
    const t = now();
    const keepFrom = t - KEEP_BEHIND_SECONDS;
    const keepTo = bufferedEnd(sb.buffered, t);
    const drop: [number, number][] = [];
    for (let i = 0; i < sb.buffered.length; i++) {
      const [a, b] = [sb.buffered.start(i), sb.buffered.end(i)];
      if (a < keepFrom) drop.push([a, Math.min(b, keepFrom)]);
      if (b > keepTo && a > keepTo) drop.push([a, b]);
    }
    for (const [a, b] of drop) {
      await settled(sb, signal);
      sb.remove(a, b);
    }
    await settled(sb, signal);
    return drop.length > 0;
  };

  // Appends one range, making room when the buffer is full; a seek back abandons it.
  const append = async (data: ArrayBuffer) => {
    while (!seekedBack()) {
      await settled(sb, signal);
      try {
        sb.appendBuffer(data);
      } catch (e) {
        if (!isQuotaError(e)) throw new AppendFailed(String(e));
        if (!(await dropPlayed())) await waitForPlayer();
        continue;
      }
      await settled(sb, signal);
      return;
    }
  };

  try {
    for (;;) {
      if (pending) {
        await append(pending);
        pending = null;
        if (firstStart === null && sb.buffered.length > 0) firstStart = sb.buffered.start(0);
      }
      // A seek back into data dropped earlier reads the stream again from its start, into an
      // emptied buffer.
      if (seekedBack()) {
        await settled(sb, signal);
        if (ended) ended = false;
        else sb.abort();
        sb.remove(0, Infinity);
        await settled(sb, signal);
        offset = 0;
      }
      if (ended || bufferedEnd(sb.buffered, now()) - now() >= AHEAD_SECONDS) {
        await waitForPlayer();
        continue;
      }
      if (total !== null && offset >= total) {
        await settled(sb, signal);
        source.endOfStream();
        ended = true;
        continue;
      }
      const res = await read(offset, offset + STREAM_CHUNK_BYTES - 1);
      if (res.status === 416 && total === null && offset > 0) {
        total = offset;
        continue;
      }
      if (res.status !== 206) throw new Error(`stream status ${res.status}`);
      const chunk = await res.arrayBuffer();
      offset += chunk.byteLength;
      if (chunk.byteLength === 0 || (total === null && chunk.byteLength < STREAM_CHUNK_BYTES)) total = offset;
      if (chunk.byteLength > 0) pending = chunk;
    }
  } catch (e) {
    if (e instanceof Stopped || signal.aborted) return;
    try {
      if (source.readyState === 'open') source.endOfStream(e instanceof AppendFailed ? 'decode' : 'network');
    } catch {
      // already closed
    }
  }
}

/** How a stream plays: from an address (null: the stream's own), or fed through Media Source. */
export type StreamChoice = { address: string | null } | { feed: Omit<MediaSourceStream, 'signal' | 'media'> };

/**
 * Chooses how a stream plays: a Blob address up to the limit (the caller's to revoke), above it
 * Media Source where the browser takes the stream's type, else the stream address itself.
 */
export async function chooseStreamPlayback(url: string, mime: string | undefined, opts: { signal: AbortSignal; fetcher?: typeof fetch; limit?: number }): Promise<StreamChoice> {
  const look = await lookAtStream(url, mime, opts.signal, opts.fetcher, opts.limit);
  if (look.kind === 'blob') return { address: look.url };
  if (look.kind === 'address') return { address: null };
  const type = mediaSourceType(look.type, look.first);
  if (!type) return { address: null };
  return { feed: { url, type, first: look.first, total: look.total, fetcher: opts.fetcher } };
}

/** The address one media element plays for a stream (see `chooseStreamPlayback`); null: the stream's own. */
export async function openStreamPlayback(
  url: string,
  mime: string | undefined,
  opts: { signal: AbortSignal; media: () => HTMLMediaElement | null; fetcher?: typeof fetch; limit?: number },
): Promise<string | null> {
  const choice = await chooseStreamPlayback(url, mime, opts);
  if ('address' in choice) return choice.address;
  return playThroughMediaSource({ ...choice.feed, signal: opts.signal, media: opts.media });
}
