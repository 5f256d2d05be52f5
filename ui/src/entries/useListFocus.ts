import { useEffect, useState } from 'react';

/**
 * A keyboard focus position in a list of cards, moved while the focus is not in a field: arrows by
 * one, Page Up and Page Down by `page`, Home and End to the ends; Enter or Space activates.
 */
export function useListFocus(count: number, page: number, onActivate: (index: number) => void, blocked: boolean, withSideways = false) {
  const [focus, setFocus] = useState<number | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      if (blocked || count === 0) return;
      if (active && ['INPUT', 'TEXTAREA', 'SELECT'].includes(active.tagName)) return;
      const last = count - 1;
      const forward = e.key === 'ArrowDown' || (withSideways && e.key === 'ArrowRight');
      const backward = e.key === 'ArrowUp' || (withSideways && e.key === 'ArrowLeft');
      let next: number | null = null;
      if (forward) next = focus === null ? 0 : Math.min(last, focus + 1);
      else if (backward) next = focus === null ? last : Math.max(0, focus - 1);
      else if (e.key === 'PageDown') next = focus === null ? 0 : Math.min(last, focus + page);
      else if (e.key === 'PageUp') next = focus === null ? last : Math.max(0, focus - page);
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = last;
      else if ((e.key === 'Enter' || e.key === ' ') && focus !== null) {
        e.preventDefault();
        onActivate(focus);
        return;
      }
      if (next === null) return;
      e.preventDefault();
      setFocus(next);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [count, page, onActivate, blocked, focus, withSideways]);
  return [focus, setFocus] as const;
}
