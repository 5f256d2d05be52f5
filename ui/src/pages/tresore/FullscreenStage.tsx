import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { isDesktopShell, setFullscreen } from '../../bridge';

/** Pointer stillness after which the pointer and the media controls hide. */
export const STAGE_IDLE_MS = 2500;

export interface FullscreenStageProps {
  active: boolean;
  onExit: () => void;
  children: (flags: { idle: boolean; active: boolean }) => ReactNode;
}

function windowFullscreen(on: boolean) {
  if (!isDesktopShell()) return;
  setFullscreen(on).catch(() => undefined);
}

/** Shows media inline, or over the whole window with the window switched to full screen. */
export function FullscreenStage({ active, onExit, children }: FullscreenStageProps) {
  const [host, setHost] = useState<HTMLDivElement | null>(null);
  const [idle, setIdle] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const exit = useRef(onExit);
  exit.current = onExit;
  const first = useRef(true);

  const wake = useCallback(() => {
    setIdle(false);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setIdle(true), STAGE_IDLE_MS);
  }, []);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      if (active) windowFullscreen(true);
    } else windowFullscreen(active);
    if (active) {
      wake();
    } else {
      clearTimeout(timer.current);
      setIdle(false);
    }
  }, [active, wake]);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      windowFullscreen(false);
    },
    [],
  );

  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      exit.current();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [active]);

  const shownIdle = active && idle;
  const content = (
    <div
      className={active ? 'vk-stage vk-stage--active' : 'vk-stage'}
      data-testid="fullscreen-stage"
      data-idle={shownIdle ? 'true' : 'false'}
      style={
        active
          ? { position: 'fixed', inset: 0, zIndex: 2147483000, background: '#000', cursor: shownIdle ? 'none' : undefined, display: 'flex', flexDirection: 'column' }
          : { width: '100%', height: '100%', display: 'flex', flexDirection: 'column' }
      }
      onPointerMove={active ? wake : undefined}
      onPointerDown={active ? wake : undefined}
    >
      {children({ idle: shownIdle, active })}
    </div>
  );

  return (
    <div ref={setHost} className="vk-stage-host" style={{ width: '100%', height: '100%' }}>
      {host ? createPortal(content, active ? document.body : host) : null}
    </div>
  );
}
