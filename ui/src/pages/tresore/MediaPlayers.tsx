import { useEffect, useRef, useState } from 'react';
import { markMediaActivity } from '../../frame/mediaActivity';
import { useTranslation } from '../../i18n';
import { FullscreenStage } from './FullscreenStage';
import { barsOfBins, clearMediaSession, restingBars } from './media';
import { useBlobStream } from './useBlobStream';
import { clockText } from './viewerLogic';

/** Audio of the vault with a level display; `onUnplayable` hears when the stream cannot be played. */
export function AudioPlayer({ url, mime, name, onUnplayable }: { url: string; mime?: string; name: string; onUnplayable?: () => void }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const src = useBlobStream(url, mime, audio);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [pos, setPos] = useState(0);
  const [dur, setDur] = useState(0);
  const [bars, setBars] = useState(restingBars);
  const graph = useRef<{ ctx: AudioContext; analyser: AnalyserNode } | null>(null);
  const frame = useRef(0);

  useEffect(() => {
    clearMediaSession();
  }, [src]);

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      void graph.current?.ctx.close().catch(() => undefined);
    },
    [],
  );

  const draw = () => {
    const g = graph.current;
    if (!g) return;
    const bins = new Uint8Array(g.analyser.frequencyBinCount);
    g.analyser.getByteFrequencyData(bins);
    setBars(barsOfBins(bins));
    frame.current = requestAnimationFrame(draw);
  };

  const toggle = async () => {
    const el = audio.current;
    if (!el) return;
    if (!el.paused) {
      el.pause();
      return;
    }
    if (!graph.current && typeof AudioContext !== 'undefined') {
      try {
        const ctx = new AudioContext();
        const analyser = ctx.createAnalyser();
        analyser.fftSize = 256;
        analyser.smoothingTimeConstant = 0.72;
        ctx.createMediaElementSource(el).connect(analyser);
        analyser.connect(ctx.destination);
        graph.current = { ctx, analyser };
      } catch {
        graph.current = null;
      }
    }
    await el.play().catch(() => undefined);
  };

  return (
    <div className="vk-audio-player" data-testid="audio-player">
      {src ? (
        <audio
          ref={audio}
          src={src}
          muted={muted}
          hidden
          onError={() => onUnplayable?.()}
          onPlay={() => {
            setPlaying(true);
            cancelAnimationFrame(frame.current);
            frame.current = requestAnimationFrame(draw);
          }}
          onPause={() => {
            setPlaying(false);
            cancelAnimationFrame(frame.current);
          }}
          onEnded={() => {
            setPlaying(false);
            cancelAnimationFrame(frame.current);
          }}
          onTimeUpdate={(e) => {
            markMediaActivity();
            setPos(e.currentTarget.currentTime);
          }}
          onLoadedMetadata={(e) => setDur(e.currentTarget.duration)}
        />
      ) : (
        <div className="vk-spinner" role="status" />
      )}
      <div className="vk-audio-bars" aria-hidden="true">
        {bars.map((h, i) => (
          <span key={i} style={{ height: `${h}%` }} />
        ))}
      </div>
      <div className="vk-toolbar">
        <button type="button" className="vk-button" onClick={() => setMuted((m) => !m)}>
          {muted ? t('common.unmute') : t('common.mute')}
        </button>
        <button type="button" className="vk-button vk-button--primary" disabled={!src} onClick={() => void toggle()}>
          {playing ? t('common.pause') : t('common.play')}
        </button>
        <span className="vk-mono">
          {clockText(pos)} / {clockText(dur)}
        </span>
      </div>
      <div className="vk-progress">
        <div style={{ width: `${dur > 0 ? (pos / dur) * 100 : 0}%` }} />
      </div>
      <p className="vk-muted">{name}</p>
    </div>
  );
}

/** A video of the vault, inline or in full screen, keeping its place across the switch. */
export function VideoPlayer({ url, mime, onUnplayable }: { url: string; mime?: string; onUnplayable?: () => void }) {
  const { t } = useTranslation();
  const [active, setActive] = useState(false);
  const [loop, setLoop] = useState(false);
  const resume = useRef<{ time: number; playing: boolean } | null>(null);
  const video = useRef<HTMLVideoElement | null>(null);
  // The switch to full screen puts a new element in place.
  const src = useBlobStream(url, mime, video, active);

  useEffect(() => {
    clearMediaSession();
  }, [src]);

  const switchTo = (on: boolean) => {
    const el = video.current;
    if (el) resume.current = { time: el.currentTime, playing: !el.paused };
    setActive(on);
  };

  return (
    <FullscreenStage active={active} onExit={() => switchTo(false)}>
      {({ idle }) => (
        <div className="vk-video-player" data-testid="video-player">
          <div className="vk-video-controls" style={idle ? { opacity: 0, pointerEvents: 'none' } : undefined}>
            <label className="vk-switch">
              <input type="checkbox" checked={loop} onChange={(e) => setLoop(e.target.checked)} />
              {t('tresore_preview.loop')}
            </label>
            <button type="button" className="vk-button" onClick={() => switchTo(!active)}>
              {active ? t('tresore_preview.fullscreen_exit') : t('tresore_preview.fullscreen')}
            </button>
          </div>
          {src ? (
            <video
              ref={video}
              src={src}
              controls
              controlsList="nofullscreen"
              loop={loop}
              onError={() => onUnplayable?.()}
              onPlay={() => clearMediaSession()}
              onTimeUpdate={() => markMediaActivity()}
              onDoubleClick={() => switchTo(!active)}
              onLoadedMetadata={(e) => {
                const r = resume.current;
                resume.current = null;
                if (!r) return;
                if (Number.isFinite(r.time) && r.time > 0) e.currentTarget.currentTime = r.time;
                if (r.playing) void e.currentTarget.play().catch(() => undefined);
              }}
            />
          ) : (
            <div className="vk-spinner" role="status" />
          )}
        </div>
      )}
    </FullscreenStage>
  );
}
