// Set-up shared by the page tests: a fake clock, English texts, no cached reads and no toasts.
import { act } from '@testing-library/react';
import { vi } from 'vitest';
import { forgetCachedReads } from '../src/api';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { LOCALE_STORAGE_KEY } from '../src/i18n';

/** Puts the page state back to a fresh start under a fake clock; pair with `vi.useRealTimers()` after the test. */
export function freshPageState() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  forgetCachedReads(true);
  resetToastsForTest();
}

/** Lets pending answers and timers up to `ms` run. */
export const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

/** Titles of the toasts on show, oldest first. */
export const toastTitles = () => getToastState().toasts.map((t) => String(t.title));
