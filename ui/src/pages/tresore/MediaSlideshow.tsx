import { useEffect, useRef, useState } from 'react';
import { closePreview, getPreviewStreamUrl, openPreview } from '../../api';
import { markMediaActivity } from '../../frame/mediaActivity';
import { useTranslation } from '../../i18n';
import { FullscreenStage } from './FullscreenStage';
import { useBlobStream } from './useBlobStream';
import { advance, currentIndex, DEFAULT_SLIDE_MS, keptPositions, SLIDE_DURATIONS_MS, type SlideState, step } from './playlists';
import { descriptorTokens, type PreviewDescriptor, toDescriptor } from './viewerLogic';

export interface SlideshowRequest {
  paths: string[];
  title: string | null;
  defaultLoop: boolean;
}

function release(d: PreviewDescriptor | null | undefined) {
  if (!d) return;
  for (const token of descriptorTokens(d)) closePreview(token).catch(() => undefined);
}

function itemOf(d: PreviewDescriptor): { url: string; isVideo: boolean } {
  return { url: d.inlineDataUrl ?? d.fullStreamUrl ?? d.streamUrl ?? getPreviewStreamUrl(d.token), isVideo: d.previewMode === 'video' };
}

/** Pictures and videos one after another, in full screen, holding at most three previews. */
export function MediaSlideshow({ request, onClose }: { request: SlideshowRequest; onClose: () => void }) {
  const { t } = useTranslation();
  const { paths, title } = request;
  const count = paths.length;
  const [state, setState] = useState<SlideState>({ index: 0, playing: true, loop: request.defaultLoop });
  const [intervalMs, setIntervalMs] = useState<number>(DEFAULT_SLIDE_MS);
  const [item, setItem] = useState<{ url: string; isVideo: boolean } | null>(null);
  const cache = useRef(new Map<string, PreviewDescriptor | null | Promise<PreviewDescriptor | null>>());
  const alive = useRef(true);
  const i = currentIndex(state.index, count);

  const fetch = (path: string): Promise<PreviewDescriptor | null> => {
    const known = cache.current.get(path);
    if (known !== undefined) return Promise.resolve(known);
    const pending = openPreview<unknown>(path)
      .then((raw) => toDescriptor(raw))
      .catch(() => null)
      .then((d) => {
        if (!alive.current || cache.current.get(path) !== pending) {
          release(d);
          return null;
        }
        cache.current.set(path, d);
        return d;
      });
    cache.current.set(path, pending);
    return pending;
  };

  useEffect(() => {
    if (count === 0) return;
    let stale = false;
    setItem(null);
    const path = paths[i];
    void fetch(path).then((d) => {
      if (!stale && d) setItem(itemOf(d));
    });
    if (count > 1) void fetch(paths[(i + 1) % count]);
    const keep = new Set(keptPositions(i, count).map((k) => paths[k]));
    for (const [p, d] of [...cache.current.entries()]) {
      if (keep.has(p)) continue;
      cache.current.delete(p);
      if (d && !(d instanceof Promise)) release(d);
    }
    return () => {
      stale = true;
    };
  }, [i, count, paths]);

  useEffect(
    () => () => {
      alive.current = false;
      for (const d of cache.current.values()) if (d && !(d instanceof Promise)) release(d);
      cache.current.clear();
    },
    [],
  );

  // Pictures step on by the clock; videos step when they end.
  useEffect(() => {
    if (!state.playing || count <= 1 || !item || item.isVideo) return;
    const id = setTimeout(() => {
      markMediaActivity();
      setState((s) => advance(s, count));
    }, intervalMs);
    return () => clearTimeout(id);
  }, [state.playing, state.index, count, item, intervalMs]);

  const video = useRef<HTMLVideoElement>(null);
  // Videos play from a Blob address: the web view's player does not take the preview scheme.
  const videoSrc = useBlobStream(item?.isVideo ? item.url : null, undefined, video);
  useEffect(() => {
    const el = video.current;
    if (!el) return;
    if (state.playing) void el.play?.()?.catch?.(() => undefined);
    else el.pause?.();
  }, [state.playing, item, videoSrc]);

  return (
    <FullscreenStage active onExit={onClose}>
      {({ idle }) => (
        <div className="vk-slideshow" data-testid="slideshow">
          <div className={`vk-slideshow-top${idle ? ' vk-idle' : ''}`} style={idle ? { opacity: 0, pointerEvents: 'none' } : undefined}>
            {title ? <span className="vk-slideshow-title">{title}</span> : null}
            <span data-testid="slideshow-position">
              {count === 0 ? 0 : i + 1} / {count}
            </span>
            <label className="vk-switch">
              <input type="checkbox" checked={state.loop} onChange={(e) => setState((s) => ({ ...s, loop: e.target.checked }))} />
              {t('tresore_preview.loop')}
            </label>
            <button type="button" className="vk-button" onClick={onClose}>
              {t('tresore_preview.fullscreen_exit')}
            </button>
          </div>
          <div className="vk-slideshow-stage">
            {item === null || (item.isVideo && !videoSrc) ? (
              <div className="vk-spinner" role="status" />
            ) : item.isVideo ? (
              <video
                ref={video}
                src={videoSrc ?? undefined}
                controls
                controlsList="nofullscreen"
                autoPlay={state.playing}
                onTimeUpdate={() => markMediaActivity()}
                onEnded={() => setState((s) => advance(s, count))}
                // A video that cannot play is passed over like one that ended.
                onError={() => setState((s) => advance(s, count))}
              />
            ) : (
              <img src={item.url} alt="" onLoad={() => markMediaActivity()} />
            )}
          </div>
          <div className={`vk-slideshow-bottom${idle ? ' vk-idle' : ''}`} style={idle ? { opacity: 0, pointerEvents: 'none' } : undefined}>
            <button type="button" className="vk-button" onClick={() => setState((s) => step(s, count, -1))}>
              {t('tresore.slideshow_prev')}
            </button>
            <button type="button" className="vk-button" onClick={() => setState((s) => ({ ...s, playing: !s.playing }))}>
              {state.playing ? t('common.pause') : t('common.play')}
            </button>
            <button type="button" className="vk-button" onClick={() => setState((s) => step(s, count, 1))}>
              {t('tresore.slideshow_next')}
            </button>
            <label>
              {t('tresore.slideshow_duration')}
              <select className="vk-input" value={intervalMs} onChange={(e) => setIntervalMs(Number(e.target.value))}>
                {SLIDE_DURATIONS_MS.map((ms) => (
                  <option key={ms} value={ms}>
                    {ms / 1000}s
                  </option>
                ))}
              </select>
            </label>
          </div>
        </div>
      )}
    </FullscreenStage>
  );
}
