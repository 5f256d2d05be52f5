import { act, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TranslationProvider } from '../src/i18n';
import { FileViewerPage } from '../src/pages/tresore/FileViewerPage';
import { barsOfBins, canPlayMime, fetchStreamToBlobUrl, restingBars, STREAM_CHUNK_BYTES, totalOfContentRange } from '../src/pages/tresore/media';
import { type CommandHandler, deferred, installFakeShell } from './fakeShell';
import { freshPageState } from './pageRig';

describe('media helpers', () => {
  const element = (types: string[]) => () => ({ canPlayType: (m: string) => (types.includes(m) ? 'maybe' : '') }) as unknown as HTMLMediaElement;

  it('counts a QuickTime video as playable when MP4 plays', () => {
    expect(canPlayMime('video', 'video/quicktime', element(['video/mp4']))).toBe(true);
    expect(canPlayMime('video', 'video/x-matroska', element(['video/mp4']))).toBe(false);
    expect(canPlayMime('audio', 'video/quicktime', element(['video/mp4']))).toBe(false);
    expect(canPlayMime('audio', undefined, element([]))).toBe(false);
  });

  it('reads the total of a content range and draws the level bars', () => {
    expect(totalOfContentRange('bytes 0-9/1234')).toBe(1234);
    expect(totalOfContentRange(null)).toBeNull();
    expect(restingBars().slice(0, 3)).toEqual([18, 25, 32]);
    const bins = new Uint8Array(128).fill(255);
    expect(barsOfBins(bins).every((b) => b === 90)).toBe(true);
    expect(barsOfBins(new Uint8Array(128))[0]).toBe(10);
  });

  it('fetches a stream by ranges into one Blob address', async () => {
    const size = STREAM_CHUNK_BYTES + 10;
    const ranges: string[] = [];
    const fetcher = (async (_url: string, init?: RequestInit) => {
      const range = (init?.headers as Record<string, string>).Range;
      ranges.push(range);
      const [a, b] = range.slice(6).split('-').map(Number);
      const end = Math.min(b, size - 1);
      return new Response(new Uint8Array(end - a + 1), { status: 206, headers: { 'Content-Range': `bytes ${a}-${end}/${size}` } });
    }) as typeof fetch;
    const created: Blob[] = [];
    const spy = vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      created.push(b as Blob);
      return 'blob:x';
    });
    expect(await fetchStreamToBlobUrl('vornakite-preview://localhost/t', 'audio/wav', undefined, fetcher)).toBe('blob:x');
    expect(ranges).toEqual([`bytes=0-${STREAM_CHUNK_BYTES - 1}`, `bytes=${STREAM_CHUNK_BYTES}-${2 * STREAM_CHUNK_BYTES - 1}`]);
    expect(created[0].size).toBe(size);
    expect(created[0].type).toBe('audio/wav');
    spy.mockRestore();
  });
});

describe('viewer conversions', () => {
  beforeEach(freshPageState);
  afterEach(() => vi.useRealTimers());
  const advance = (ms = 0) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  function mount(path: string, handlers: Record<string, CommandHandler>) {
    const fake = installFakeShell({ get_locale_pref: () => 'en', close_preview: () => null, ...handlers });
    const view = render(
      <MemoryRouter initialEntries={[`/dashboard/tresore/preview?path=${encodeURIComponent(path)}`]}>
        <TranslationProvider>
          <Routes>
            <Route path="/dashboard/tresore/preview" element={<FileViewerPage />} />
          </Routes>
        </TranslationProvider>
      </MemoryRouter>,
    );
    return { fake, view };
  }

  it('shows the playback panel when a video the web view cannot play cannot be repacked', async () => {
    mount('/c.mkv', {
      open_preview: () => ({ token: 't', previewMode: 'video', mimeType: 'video/x-matroska', streamUrl: 'vornakite-preview://localhost/t' }),
      open_remuxed_video_preview: () => {
        throw 'remux failed';
      },
    });
    await advance(10);
    expect(screen.getByTestId('playback-unsupported').textContent).toContain('Playback not possible here');
  });

  it('releases a converted stream that arrives after the page was left', async () => {
    const late = deferred();
    const { fake, view } = mount('/s.flac', {
      open_preview: () => ({ token: 't', previewMode: 'audio', mimeType: 'audio/flac', streamUrl: 'vornakite-preview://localhost/t' }),
      open_decoded_audio_preview: () => late.promise,
    });
    await advance(10);
    expect(screen.getByText('Converting audio for playback …')).toBeTruthy();
    view.unmount();
    late.resolve({ token: 'conv', streamUrl: 'vornakite-preview://localhost/conv' });
    await advance(10);
    expect(fake.callsOf('close_preview')).toEqual(expect.arrayContaining([{ token: 't' }, { token: 'conv' }]));
  });

  it('asks nothing for a docx', async () => {
    const { fake } = mount('/a.docx', {});
    await advance(10);
    expect(screen.getByTestId('preview-unavailable').textContent).toContain('There is currently no internal VornaKite preview');
    expect(fake.calls.filter((c) => c.command !== 'get_locale_pref')).toEqual([]);
  });
});
