import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

/** How long the pointer rests on a line before its tooltip shows, as the desktop's own do. */
export const TOOLTIP_DELAY_MS = 500;
/** The room kept free between a tooltip and the window's edges, and between it and its line. */
export const TOOLTIP_EDGE_PX = 8;
export const TOOLTIP_GAP_PX = 6;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * Where a tooltip of `size` goes for the line at `anchor` in a window of `view`: below the line,
 * or above it where there is no room below, starting at the line's left edge but moved left so
 * that it ends inside the window. The style sheet keeps it no wider than the window, so it always
 * fits across; a tooltip taller than the room on both sides starts at the top edge.
 */
export function tooltipPlace(
  anchor: Box,
  size: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(TOOLTIP_EDGE_PX, Math.min(anchor.left, view.width - TOOLTIP_EDGE_PX - size.width));
  const below = anchor.bottom + TOOLTIP_GAP_PX;
  const above = anchor.top - TOOLTIP_GAP_PX - size.height;
  const top =
    below + size.height <= view.height - TOOLTIP_EDGE_PX ? below : above >= TOOLTIP_EDGE_PX ? above : TOOLTIP_EDGE_PX;
  return { left, top };
}

export interface TooltipTextProps {
  /** The line's text. */
  children: string;
  /** The tooltip's text: the line's own unless given; none when empty. */
  tip?: string;
  className?: string;
  as?: 'span' | 'div';
}

/**
 * A line of text that may be cut at its box, with its whole text in a tooltip while the pointer
 * rests on it. The interface draws the tooltip itself, wrapped inside the window: the engine's own
 * tooltip of a title shows a name pasted as one long word on a single line that runs off the
 * screen.
 */
export function TooltipText({ children, tip = children, className, as: Tag = 'span' }: TooltipTextProps) {
  const line = useRef<HTMLElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [open, setOpen] = useState(false);

  const hide = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setOpen(false);
  }, []);
  const rest = () => {
    if (!tip || timer.current !== null) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      setOpen(true);
    }, TOOLTIP_DELAY_MS);
  };
  useEffect(() => hide, [hide]);

  // A tooltip belongs to where the line stood: anything that moves the page or takes the pointer
  // or the keys elsewhere closes it.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    window.addEventListener('scroll', hide, true);
    window.addEventListener('resize', hide);
    window.addEventListener('pointerdown', hide, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('resize', hide);
      window.removeEventListener('pointerdown', hide, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open, hide]);

  useLayoutEffect(() => {
    const tipBox = box.current;
    if (!open || !tipBox || !line.current) return;
    const size = tipBox.getBoundingClientRect();
    const place = tooltipPlace(line.current.getBoundingClientRect(), size, { width: window.innerWidth, height: window.innerHeight });
    tipBox.style.left = `${place.left}px`;
    tipBox.style.top = `${place.top}px`;
    tipBox.style.visibility = 'visible';
  }, [open, tip]);

  return (
    <Tag ref={(el: HTMLElement | null) => { line.current = el; }} className={className} onPointerEnter={rest} onPointerLeave={hide}>
      {children}
      {open && tip
        ? createPortal(
            <div ref={box} role="tooltip" className="vk-tooltip">
              {tip}
            </div>,
            document.body,
          )
        : null}
    </Tag>
  );
}
