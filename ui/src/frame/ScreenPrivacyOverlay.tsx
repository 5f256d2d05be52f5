import { useEffect, useRef, useState } from 'react';
import { Wordmark } from '../components/Icon';
import { useTranslation } from '../i18n';
import { Logo } from './Logo';
import { useBackendEvent } from './useBackendEvent';

/**
 * Covers the window while it is not in the foreground. It hides; it does not lock.
 *
 * Files dragged from the desktop arrive while another program holds the focus, so the cover is
 * up: while such a drag is over the window the cover stays drawn but lets the drag through to the
 * page beneath, where the file browser takes the drop. The drag is over at the drop, at its end,
 * and, for one that left the window again, at the next pointer movement over the window, which
 * comes before any click there.
 *
 * The menu of a drop-down list (`<select>`) is drawn by the web view as a window of its own, and
 * opening it takes the focus from the page. That is this program's own window, not a focus loss:
 * the first blur that comes while a list on the page is being opened leaves the cover down. The
 * opening is over at that blur, at the list's change, at Escape or Tab, at a press elsewhere and
 * when the window has the focus back; any blur after that covers as always. The menu takes the
 * focus as it opens, so only a blur that follows the press or key at once is the menu's: a menu that
 * closed with no new choice leaves no event behind, and a later blur with the list still focused is
 * the user leaving the window.
 *
 * Leaving for another window while a menu is open brings the page no second blur. The shell tells
 * whenever the desktop gives the keyboard to another window or back ("window-active"); the menu
 * leaves the window active, so that word covers and uncovers whatever a menu does.
 */
const OPENING_KEYS = new Set([' ', 'Enter', 'ArrowDown', 'ArrowUp', 'F4']);
// How soon after the press the menu's blur comes; well above a slow frame, well below a user's
// turn to another program.
const OPENING_BLUR_MS = 1000;

function listOf(target: EventTarget | null): HTMLSelectElement | null {
  return target instanceof HTMLSelectElement && !target.disabled ? target : null;
}

export function ScreenPrivacyOverlay() {
  const { t } = useTranslation();
  const [covered, setCovered] = useState(false);
  const [dragging, setDragging] = useState(false);
  // The list whose menu is being opened, while it is.
  const opening = useRef<HTMLSelectElement | null>(null);

  useBackendEvent('window-active', (active) => {
    if (typeof active !== 'boolean') return;
    opening.current = null;
    setCovered(!active);
  });

  useEffect(() => {
    const start = () => setDragging(true);
    const over = () => setDragging(false);
    document.addEventListener('dragenter', start, true);
    document.addEventListener('drop', over, true);
    document.addEventListener('dragend', over, true);
    document.addEventListener('pointermove', over, true);
    return () => {
      document.removeEventListener('dragenter', start, true);
      document.removeEventListener('drop', over, true);
      document.removeEventListener('dragend', over, true);
      document.removeEventListener('pointermove', over, true);
    };
  }, []);

  useEffect(() => {
    let openedAt = 0;
    const open = (list: HTMLSelectElement | null) => {
      opening.current = list;
      openedAt = performance.now();
    };
    const onVisibility = () => setCovered(document.visibilityState === 'hidden');
    const onBlur = () => {
      const list = opening.current;
      opening.current = null;
      if (list !== null && document.activeElement === list && performance.now() - openedAt <= OPENING_BLUR_MS) return;
      setCovered(true);
    };
    const onFocus = () => {
      opening.current = null;
      setCovered(false);
    };
    const onPointerDown = (e: Event) => {
      open(listOf(e.target));
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Tab') opening.current = null;
      else if (OPENING_KEYS.has(e.key) && listOf(e.target)) open(listOf(e.target));
    };
    const onListDone = (e: Event) => {
      if (e.target === opening.current) opening.current = null;
    };
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('mousedown', onPointerDown, true);
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('change', onListDone, true);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('mousedown', onPointerDown, true);
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('change', onListDone, true);
    };
  }, []);

  return (
    <div
      className={`vk-privacy${covered ? ' vk-privacy--shown' : ''}${covered && dragging ? ' vk-privacy--passing' : ''}`}
      aria-hidden={!covered}
      data-testid="vk-privacy"
    >
      {covered ? (
        <div className="vk-center-column">
          <Logo className="vk-privacy-logo" />
          <Wordmark />
          <p className="vk-muted">{t('screen_protection.subtitle')}</p>
          <p className="vk-privacy-status">
            <span className="vk-privacy-dot" />
            {t('screen_protection.locked')}
          </p>
        </div>
      ) : null}
    </div>
  );
}
