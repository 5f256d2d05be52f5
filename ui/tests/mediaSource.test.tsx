import { act, fireEvent, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FileViewerPage } from '../src/pages/tresore/FileViewerPage';
import { BLOB_LIMIT_BYTES, STREAM_CHUNK_BYTES } from '../src/pages/tresore/media';
import { AHEAD_SECONDS, codecsOf, KEEP_ALIVE_MS, KEEP_BEHIND_SECONDS, mediaSourceType, openStreamPlayback } from '../src/pages/tresore/mediaSource';
import { useBlobStream } from '../src/pages/tresore/useBlobStream';
import { installFakeShell } from './fakeShell';
import { advance, freshPageState, mountPage } from './pageRig';

const CHUNK = STREAM_CHUNK_BYTES;
/** Each full chunk the fake player receives stands for ten seconds of media. */
const SECONDS_PER_CHUNK = 10;

// ---- a fake Media Source: buffered time grows with the bytes appended, up to a quota ----

class FakeRanges {
  constructor(private spans: [number, number][]) {}
  get length() {
    return this.spans.length;
  }
  start(i: number) {
    return this.spans[i][0];
  }
  end(i: number) {
    return this.spans[i][1];
  }
}

class FakeSourceBuffer extends EventTarget {
  updating = false;
  span: [number, number] | null = null;
  log: string[] = [];
  constructor(private owner: FakeMediaSource) {
    super();
  }
  get buffered() {
    return new FakeRanges(this.span ? [this.span] : []);
  }
  private finish(change: () => void) {
    if (this.updating) throw new DOMException('busy', 'InvalidStateError');
    this.updating = true;
    setTimeout(() => {
      change();
      this.updating = false;
      this.dispatchEvent(new Event('updateend'));
    }, 0);
  }
  appendBuffer(data: ArrayBuffer) {
    const seconds = (data.byteLength / CHUNK) * SECONDS_PER_CHUNK;
    const held = this.span ? this.span[1] - this.span[0] : 0;
    if (held + seconds > this.owner.quotaSeconds) {
      this.log.push('quota');
      throw new DOMException('full', 'QuotaExceededError');
    }
    this.log.push(`append ${new Uint8Array(data)[0]}`);
    this.finish(() => {
      const end = (this.span?.[1] ?? 0) + seconds;
      this.span = [this.span?.[0] ?? 0, end];
    });
  }
  remove(from: number, to: number) {
    this.log.push(`remove ${from}-${to}`);
    this.finish(() => {
      if (this.span && from <= this.span[0]) this.span = to >= this.span[1] ? null : [Math.max(this.span[0], to), this.span[1]];
    });
  }
  abort() {
    this.log.push('abort');
  }
}

let supportedTypes: string[] = [];
let sources: FakeMediaSource[] = [];

class FakeMediaSource extends EventTarget {
  static isTypeSupported(type: string) {
    return supportedTypes.includes(type);
  }
  readyState: 'closed' | 'open' | 'ended' = 'closed';
  quotaSeconds = Infinity;
  buffers: FakeSourceBuffer[] = [];
  endings: (string | undefined)[] = [];
  constructor() {
    super();
    sources.push(this);
  }
  /** What attaching it to a media element does. */
  attach() {
    this.readyState = 'open';
    this.dispatchEvent(new Event('sourceopen'));
  }
  addSourceBuffer(type: string) {
    if (!supportedTypes.includes(type)) throw new DOMException(type, 'NotSupportedError');
    const sb = new FakeSourceBuffer(this);
    this.buffers.push(sb);
    return sb;
  }
  endOfStream(error?: string) {
    this.endings.push(error);
    this.readyState = 'ended';
  }
}

// ---- a fake stream server ----

interface ServerOptions {
  size: number;
  type?: string;
  /** Answers 200 with the whole body, with or without its length. */
  ignoreRanges?: 'with-length' | 'without-length';
  /** Content-Range without the total ("bytes a-b/*"). */
  sizeUntold?: boolean;
  /** Bytes at the start of the stream. */
  head?: string;
  /** Status for ranges after the first request. */
  failLater?: number;
}

/** Every byte of a chunk holds the chunk's number, so the order of appends shows in the data. */
function fakeServer(o: ServerOptions) {
  const ranges: string[] = [];
  const urls: string[] = [];
  const signals: AbortSignal[] = [];
  const bytes = (a: number, b: number) => {
    const out = new Uint8Array(b - a + 1);
    for (let i = 0; i < out.length; i++) out[i] = Math.floor((a + i) / CHUNK) & 0xff;
    if (o.head && a === 0) out.set(new TextEncoder().encode(o.head).subarray(0, out.length));
    return out;
  };
  const fetcher = vi.fn(async (url: string, init?: RequestInit) => {
    const range = (init?.headers as Record<string, string>).Range;
    ranges.push(range);
    urls.push(url);
    if (init?.signal) signals.push(init.signal);
    if (init?.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const type = o.type ? { 'Content-Type': o.type } : undefined;
    if (o.failLater && ranges.length > 1) return new Response(null, { status: o.failLater });
    if (o.ignoreRanges) {
      const headers: Record<string, string> = { ...type };
      if (o.ignoreRanges === 'with-length') headers['Content-Length'] = String(o.size);
      // The body is only produced as far as it is read.
      let sent = 0;
      const body = new ReadableStream<Uint8Array>({
        pull(c) {
          if (sent >= o.size) return c.close();
          const n = Math.min(CHUNK, o.size - sent);
          c.enqueue(bytes(sent, sent + n - 1));
          sent += n;
        },
      });
      return new Response(body, { status: 200, headers });
    }
    const [a, b] = range.slice(6).split('-').map(Number);
    if (a >= o.size) return new Response(null, { status: 416, headers: { 'Content-Range': `bytes */${o.size}` } });
    const end = Math.min(b, o.size - 1);
    return new Response(bytes(a, end), { status: 206, headers: { ...type, 'Content-Range': `bytes ${a}-${end}/${o.sizeUntold ? '*' : o.size}` } });
  });
  return { fetcher: fetcher as unknown as typeof fetch, ranges, signals, calls: () => ranges.length, callsFor: (url: string) => urls.filter((u) => u === url).length };
}

/** A media element as far as the feeder sees it. */
function fakeElement(currentTime = 0) {
  const el = new EventTarget() as EventTarget & { currentTime: number };
  el.currentTime = currentTime;
  return el;
}

const objectUrls = new Map<string, unknown>();
let revoked: string[] = [];

beforeEach(() => {
  supportedTypes = ['video/webm', 'audio/webm', 'video/mp4'];
  sources = [];
  revoked = [];
  objectUrls.clear();
  vi.stubGlobal('MediaSource', FakeMediaSource);
  vi.spyOn(URL, 'createObjectURL').mockImplementation((o) => {
    const url = `blob:${o instanceof FakeMediaSource ? 'ms' : 'data'}-${objectUrls.size}`;
    objectUrls.set(url, o);
    return url;
  });
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => {
    revoked.push(u);
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const STREAM = 'http://vornakite-preview.localhost/media/t';

describe('choosing how a stream plays', () => {
  const limit = 2 * CHUNK;
  // `blob`: held whole in memory; `ms`: through Media Source; null: only the stream address is left.
  it.each([
    { what: 'one byte under the limit', server: { size: limit - 1 }, type: 'video/webm', plays: 'blob' },
    { what: 'exactly the limit', server: { size: limit }, type: 'video/webm', plays: 'blob' },
    { what: 'one byte over the limit', server: { size: limit + 1 }, type: 'video/webm', plays: 'ms' },
    { what: 'over the limit, type from the answer', server: { size: limit + 1, type: 'video/webm' }, type: undefined, plays: 'ms' },
    { what: 'over the limit, a type with codecs taken by its container', server: { size: limit + 1 }, type: 'video/webm; codecs="vp9,opus"', plays: 'ms' },
    { what: 'over the limit, no type at all', server: { size: limit + 1 }, type: undefined, plays: null },
    { what: 'over the limit, a type Media Source does not take', server: { size: limit + 1 }, type: 'audio/wav', plays: null },
    { what: 'over the limit, plain MP4', server: { size: limit + 1, head: '\0\0\0\x20ftypisom\0\0\0\x08moov' }, type: 'video/mp4', plays: null },
    { what: 'over the limit, fragmented MP4', server: { size: limit + 1, head: '\0\0\0\x20ftypiso6\0\0\0\x08moov\0\0\0\x08mvex' }, type: 'video/mp4', plays: 'ms' },
    { what: 'size untold, ends at the limit', server: { size: limit, sizeUntold: true }, type: 'video/webm', plays: 'blob' },
    { what: 'size untold, ends under a chunk boundary', server: { size: CHUNK + 5, sizeUntold: true }, type: 'video/webm', plays: 'blob' },
    { what: 'size untold, grows past the limit', server: { size: limit + 1, sizeUntold: true }, type: 'video/webm', plays: 'ms' },
    { what: 'no ranges, length told under the limit', server: { size: limit, ignoreRanges: 'with-length' }, type: 'video/webm', plays: 'blob' },
    { what: 'no ranges, length told over the limit', server: { size: limit + 1, ignoreRanges: 'with-length' }, type: 'video/webm', plays: null },
    { what: 'no ranges, length untold, under the limit', server: { size: limit, ignoreRanges: 'without-length' }, type: 'video/webm', plays: 'blob' },
    { what: 'no ranges, length untold, over the limit', server: { size: limit + 1, ignoreRanges: 'without-length' }, type: 'video/webm', plays: null },
  ] as { what: string; server: ServerOptions; type: string | undefined; plays: 'blob' | 'ms' | null }[])('$what', async ({ server, type, plays }) => {
    const s = fakeServer(server);
    const address = await openStreamPlayback(STREAM, type, { signal: new AbortController().signal, media: () => null, fetcher: s.fetcher, limit });
    if (plays === null) expect(address).toBeNull();
    else expect(address?.startsWith(`blob:${plays === 'ms' ? 'ms' : 'data'}`)).toBe(true);
    if (plays === 'blob') expect((objectUrls.get(address!) as Blob).size).toBe(server.size);
    // Nothing above the limit is read in full before the choice.
    if (plays !== 'blob' && !server.ignoreRanges) expect(s.calls()).toBeLessThanOrEqual(limit / CHUNK + 1);
  });

  it('takes the type as given, then the codecs the stream names, then the plain container', () => {
    const ms = FakeMediaSource as unknown as typeof MediaSource;
    const webm = new TextEncoder().encode('\x1aE\xdf\xa3 ... \x86\x85V_VP9 ... \x86\x86A_OPUS').buffer;
    supportedTypes = ['video/webm', 'video/webm; codecs="vp8"', 'video/webm; codecs="vp9,opus"'];
    expect(mediaSourceType('video/webm; codecs="vp8"', webm, ms)).toBe('video/webm; codecs="vp8"');
    expect(mediaSourceType('video/webm', webm, ms)).toBe('video/webm');
    expect(mediaSourceType('Video/WebM; codecs="av1"', webm, ms)).toBe('video/webm; codecs="vp9,opus"');
    // A browser that wants the codecs named.
    supportedTypes = ['video/webm; codecs="vp9,opus"'];
    expect(mediaSourceType('video/webm', webm, ms)).toBe('video/webm; codecs="vp9,opus"');
    expect(mediaSourceType('video/webm', new ArrayBuffer(8), ms)).toBeNull();
    expect(mediaSourceType('video/webm', webm, {} as typeof MediaSource)).toBeNull();
  });

  it.each([
    { type: 'video/webm', head: 'V_VP8..A_VORBIS', codecs: ['vp8', 'vorbis'] },
    { type: 'audio/webm', head: 'A_OPUS', codecs: ['opus'] },
    { type: 'video/webm', head: 'V_AV1', codecs: ['av01.0.08M.08'] },
    { type: 'video/webm', head: 'V_MPEG4', codecs: [] },
    // Media data that happens to hold a codec id is not a track.
    { type: 'video/webm', head: 'V_VP9..A_OPUS..\x1f\x43\xb6\x75..V_VP8', codecs: ['vp9', 'opus'] },
    { type: 'video/mp4', head: 'avcC\x01\x4d\x40\x1e..moof..mp4a', codecs: ['avc1.4D401E'] },
    { type: 'video/mp4', head: 'avcC\x01\x64\x00\x1f..mp4a', codecs: ['avc1.64001F', 'mp4a.40.2'] },
    // An avcC box cut off at the end of the bytes read.
    { type: 'video/mp4', head: 'avcC\x01\x64', codecs: [] },
  ])('names the codecs of $head in $type', ({ type, head, codecs }) => {
    const bytes = Uint8Array.from([...head].map((c) => c.charCodeAt(0)));
    expect(codecsOf(type, bytes)).toEqual(codecs);
  });
});

describe('feeding Media Source', () => {
  const limit = CHUNK;
  const feeders: AbortController[] = [];
  afterEach(() => {
    for (const f of feeders.splice(0)) f.abort();
  });

  async function start(server: ServerOptions, el = fakeElement(), quotaSeconds = Infinity) {
    const s = fakeServer({ type: 'video/webm', ...server });
    const abort = new AbortController();
    feeders.push(abort);
    const address = await openStreamPlayback(STREAM, undefined, { signal: abort.signal, media: () => el as unknown as HTMLMediaElement, fetcher: s.fetcher, limit });
    expect(address).toMatch(/^blob:ms/);
    const source = sources[0];
    source.quotaSeconds = quotaSeconds;
    source.attach();
    return { s, abort, el, source, sb: () => source.buffers[0] };
  }
  const appends = (sb: FakeSourceBuffer) => sb.log.filter((l) => l.startsWith('append'));

  it('appends the ranges in order, keeps a bounded buffer ahead and ends the stream at the end', async () => {
    const chunks = Math.ceil(AHEAD_SECONDS / SECONDS_PER_CHUNK) + 2;
    const { s, el, source, sb } = await start({ size: chunks * CHUNK - 7 });
    const ahead = AHEAD_SECONDS / SECONDS_PER_CHUNK;
    await waitFor(() => expect(appends(sb())).toHaveLength(ahead));
    // Enough is buffered ahead: the feeder waits for the player.
    await new Promise((r) => setTimeout(r, 30));
    expect(s.calls()).toBe(ahead);
    el.currentTime = 25;
    el.dispatchEvent(new Event('timeupdate'));
    await waitFor(() => expect(source.endings).toEqual([undefined]));
    expect(appends(sb())).toEqual(Array.from({ length: chunks }, (_, i) => `append ${i}`));
    expect(s.ranges).toEqual(Array.from({ length: chunks }, (_, i) => `bytes=${i * CHUNK}-${(i + 1) * CHUNK - 1}`));
  });

  it('ends a stream of untold size at its first short range', async () => {
    const { s, source, sb } = await start({ size: 2 * CHUNK + 3, sizeUntold: true });
    await waitFor(() => expect(source.endings).toEqual([undefined]));
    expect(appends(sb())).toEqual(['append 0', 'append 1', 'append 2']);
    // The range that passed the limit is read again by the feeder.
    expect(s.ranges.slice(1)).toEqual([1, 1, 2].map((i) => `bytes=${i * CHUNK}-${(i + 1) * CHUNK - 1}`));
  });

  it('drops played data when the buffer is full and appends again, waiting for playback when nothing is played yet', async () => {
    // Room for three chunks; the player is at 5 s, so nothing lies far enough behind to drop.
    const { el, sb, s } = await start({ size: 6 * CHUNK }, fakeElement(5), 3 * SECONDS_PER_CHUNK);
    await waitFor(() => expect(sb().log).toContain('quota'));
    expect(sb().log.filter((l) => l.startsWith('remove'))).toEqual([]);
    expect(s.calls()).toBe(4);
    // Playback moves on: what lies more than the kept seconds behind goes, then the range goes in.
    el.currentTime = 25;
    el.dispatchEvent(new Event('timeupdate'));
    await waitFor(() => expect(appends(sb())).toContain('append 3'));
    const log = sb().log;
    expect(log.slice(0, log.indexOf('append 3') + 1).slice(-3)).toEqual(['quota', `remove 0-${25 - KEEP_BEHIND_SECONDS}`, 'append 3']);
    expect(sb().span?.[0]).toBe(25 - KEEP_BEHIND_SECONDS);
  });

  it('reads the stream again from its start, once, after a seek back into dropped data', async () => {
    const { el, sb, s } = await start({ size: 8 * CHUNK }, fakeElement(25), 3 * SECONDS_PER_CHUNK);
    await waitFor(() => expect(appends(sb())).toContain('append 3'));
    const before = s.calls();
    el.currentTime = 1;
    el.dispatchEvent(new Event('seeking'));
    // The buffer is emptied and filled again from the first range, in order, up to the bound ahead.
    await waitFor(() => expect(sb().log.slice(sb().log.indexOf('abort'))).toEqual(['abort', 'remove 0-Infinity', 'append 0', 'append 1', 'append 2', 'quota']));
    expect(s.ranges.slice(before)).toEqual([0, 1, 2, 3].map((i) => `bytes=${i * CHUNK}-${(i + 1) * CHUNK - 1}`));
    await new Promise((r) => setTimeout(r, 50));
    expect(s.calls()).toBe(before + 4);
  });

  it('reads one byte now and then while the player waits long, so the stream address stays alive', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const { s } = await start({ size: 6 * CHUNK });
    const ahead = AHEAD_SECONDS / SECONDS_PER_CHUNK;
    await vi.waitFor(() => expect(s.calls()).toBe(ahead));
    await vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS - 2000);
    expect(s.calls()).toBe(ahead);
    await vi.advanceTimersByTimeAsync(3 * KEEP_ALIVE_MS);
    expect(s.ranges.slice(ahead)).toEqual(['bytes=0-0', 'bytes=0-0', 'bytes=0-0']);
  });

  it('ends the stream with an error when a later range fails', async () => {
    const { source } = await start({ size: 3 * CHUNK, failLater: 500 });
    await waitFor(() => expect(source.endings).toEqual(['network']));
  });
});

describe('the player hook', () => {
  it.each(['the player goes', 'the stream changes'])('stops fetching and revokes the Media Source address when %s', async (what) => {
    const s = fakeServer({ size: BLOB_LIMIT_BYTES + 1, type: 'video/webm' });
    vi.stubGlobal('fetch', s.fetcher);
    const el = fakeElement();
    const ref = { current: el as unknown as HTMLMediaElement };
    const { result, unmount, rerender } = renderHook(({ url }) => useBlobStream(url, undefined, ref), { initialProps: { url: STREAM } });
    await waitFor(() => expect(result.current).toMatch(/^blob:ms/));
    const address = result.current!;
    sources[0].attach();
    await waitFor(() => expect(s.calls()).toBeGreaterThan(1));
    const mine = s.signals.slice();
    if (what === 'the player goes') unmount();
    else rerender({ url: `${STREAM}-other` });
    expect(revoked).toEqual([address]);
    expect(mine.every((sig) => sig.aborted)).toBe(true);
    const calls = s.callsFor(STREAM);
    el.currentTime = 1000;
    el.dispatchEvent(new Event('timeupdate'));
    await new Promise((r) => setTimeout(r, 30));
    expect(s.callsFor(STREAM)).toBe(calls);
    if (what === 'the stream changes') unmount();
  });

  it('gives a new element its own Media Source and lets the old one go', async () => {
    const s = fakeServer({ size: BLOB_LIMIT_BYTES + 1, type: 'video/webm' });
    vi.stubGlobal('fetch', s.fetcher);
    const ref = { current: fakeElement() as unknown as HTMLMediaElement };
    const { result, rerender } = renderHook(({ element }) => useBlobStream(STREAM, undefined, ref, element), { initialProps: { element: false } });
    await waitFor(() => expect(result.current).toMatch(/^blob:ms/));
    const inline = result.current!;
    rerender({ element: true });
    // Never the old address for the new element, not even for one render.
    expect(result.current).not.toBe(inline);
    await waitFor(() => expect(result.current).toMatch(/^blob:ms/));
    expect(result.current).not.toBe(inline);
    expect(revoked).toEqual([inline]);
    expect(sources).toHaveLength(2);
    // The first range is not read again for the new element before it asks.
    expect(s.calls()).toBe(1);
  });

  it('keeps one Blob address across element switches', async () => {
    const s = fakeServer({ size: 100, type: 'video/webm' });
    vi.stubGlobal('fetch', s.fetcher);
    const { result, rerender } = renderHook(({ element }) => useBlobStream(STREAM, 'video/webm', undefined, element), { initialProps: { element: false } });
    await waitFor(() => expect(result.current).toMatch(/^blob:data/));
    const address = result.current;
    rerender({ element: true });
    expect(result.current).toBe(address);
    expect(s.calls()).toBe(1);
    expect(revoked).toEqual([]);
  });

  it('plays the stream address itself when a server without ranges sends more than the limit', async () => {
    const s = fakeServer({ size: BLOB_LIMIT_BYTES + 1, type: 'video/webm', ignoreRanges: 'with-length' });
    vi.stubGlobal('fetch', s.fetcher);
    const { result } = renderHook(() => useBlobStream(STREAM, 'video/webm'));
    await waitFor(() => expect(result.current).toBe(STREAM));
    expect(sources).toEqual([]);
  });
});

describe('a stream the player cannot play', () => {
  beforeEach(freshPageState);

  it.each(['video', 'audio'] as const)('shows the cannot-play state for %s', async (mode) => {
    vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue('maybe');
    const s = fakeServer({ size: BLOB_LIMIT_BYTES + 1, type: 'audio/wav', ignoreRanges: 'with-length' });
    vi.stubGlobal('fetch', s.fetcher);
    installFakeShell({
      get_locale_pref: () => 'en',
      close_preview: () => null,
      open_preview: () => ({ token: 't', previewMode: mode, mimeType: mode === 'video' ? 'video/mp4' : 'audio/wav', streamUrl: STREAM }),
    });
    mountPage(`/dashboard/tresore/preview?path=${encodeURIComponent(`/big.${mode === 'video' ? 'mp4' : 'wav'}`)}`, <FileViewerPage />);
    await advance(10);
    const player = screen.getByTestId(`${mode}-player`);
    // The web view refuses the stream address.
    const element = await vi.waitFor(() => {
      const found = player.querySelector(mode);
      if (!found || found.getAttribute('src') !== STREAM) throw new Error('not yet');
      return found;
    });
    act(() => {
      fireEvent.error(element);
    });
    expect(screen.getByTestId('playback-unsupported').textContent).toContain('Playback not possible here');
  });
});
