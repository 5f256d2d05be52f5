import { useEffect, useRef, useState } from 'react';
import { markMediaActivity } from '../../frame/mediaActivity';
import { useTranslation } from '../../i18n';
import { Icon } from '../Icon';

/** "m:ss"; a time that is not finite or negative reads 0:00. */
export function guideTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const FADE_MS = 60;
const FADE_STEP_MS = 8;

/** A spoken guide with one play button. */
export function AudioGuideCard({ src, title, body }: { src: string; title: string; body: string }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const context = useRef<AudioContext | null>(null);
  const fade = useRef<ReturnType<typeof setInterval> | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [total, setTotal] = useState(0);

  const stopFade = () => {
    if (fade.current) clearInterval(fade.current);
    fade.current = null;
  };

  useEffect(() => {
    setPlaying(false);
    setPosition(0);
    setTotal(0);
  }, [src]);

  useEffect(
    () => () => {
      stopFade();
      context.current?.close().catch(() => {});
      context.current = null;
    },
    [],
  );

  // Keeps the web view's audio output awake: a silent source that runs all the time.
  const wake = () => {
    const Ctor = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Ctor) return;
    try {
      if (!context.current) {
        const ctx = new Ctor();
        const source = ctx.createConstantSource();
        const gain = ctx.createGain();
        gain.gain.value = 0;
        source.connect(gain).connect(ctx.destination);
        source.start();
        context.current = ctx;
      }
      context.current.resume().catch(() => {});
    } catch {
      // no audio output: the guide still plays where it can
    }
  };

  const ramp = (from: number, to: number, then?: () => void) => {
    const el = audio.current;
    if (!el) return;
    stopFade();
    const steps = Math.ceil(FADE_MS / FADE_STEP_MS);
    let i = 0;
    el.volume = from;
    fade.current = setInterval(() => {
      i += 1;
      el.volume = Math.min(1, Math.max(0, from + ((to - from) * i) / steps));
      if (i >= steps) {
        stopFade();
        then?.();
      }
    }, FADE_STEP_MS);
  };

  const toggle = async () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      ramp(1, 0, () => {
        el.pause();
        el.volume = 1;
      });
      setPlaying(false);
      return;
    }
    el.volume = 0;
    try {
      await el.play();
      setPlaying(true);
      ramp(0, 1);
    } catch {
      el.volume = 1;
      setPlaying(false);
    }
  };

  const time = total > 0 ? (playing ? `${guideTime(position)} / ${guideTime(total)}` : guideTime(total)) : null;

  return (
    <div className="vk-box">
      <strong>{title}</strong>
      <span className="vk-muted">{body}</span>
      <button type="button" className="vk-button" onPointerDown={wake} onClick={() => void toggle()}>
        <Icon name={playing ? 'pause' : 'play'} color="em" size={14} />
        {playing ? t('login_seal.guide_running') : t('login_seal.guide_play')}
        {time ? <span className="vk-mono"> {time}</span> : null}
      </button>
      <audio
        ref={audio}
        src={src}
        preload="metadata"
        onLoadedMetadata={(e) => setTotal(e.currentTarget.duration)}
        onDurationChange={(e) => setTotal(e.currentTarget.duration)}
        onTimeUpdate={(e) => {
          setPosition(e.currentTarget.currentTime);
          markMediaActivity();
        }}
        onEnded={(e) => {
          e.currentTarget.currentTime = 0;
          setPosition(0);
          setPlaying(false);
        }}
      />
    </div>
  );
}
