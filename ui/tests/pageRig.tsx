// Set-up shared by the page tests: a fake clock, English texts, no cached reads and no toasts.
import { act, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { vi } from 'vitest';
import { forgetCachedReads } from '../src/api';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { LOCALE_STORAGE_KEY, TranslationProvider } from '../src/i18n';
import { forgetSignInAudit } from '../src/frame/signInAudit';

/** Puts the page state back to a fresh start under a fake clock; pair with `vi.useRealTimers()` after the test. */
export function freshPageState() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  forgetCachedReads(true);
  forgetSignInAudit();
  resetToastsForTest();
}

/** Lets pending answers and timers up to `ms` run. */
export const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

/** Titles of the toasts on show, oldest first. */
export const toastTitles = () => getToastState().toasts.map((t) => String(t.title));

/** Renders one page at `path` (its query string left out of the route) inside the translation context. */
export function mountPage(path: string, element: ReactElement) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TranslationProvider>
        <Routes>
          <Route path={path.split('?')[0]} element={element} />
        </Routes>
      </TranslationProvider>
    </MemoryRouter>,
  );
}
