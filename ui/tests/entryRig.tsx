// Renders one entry page inside the router and the translation context, with a line that shows
// where the router stands.
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetToastsForTest } from '../src/components/notices/store';
import { loginAttempt, signInPicture } from '../src/frame/loginAttempt';
import { TranslationProvider } from '../src/i18n';
import { freshPageState } from './pageRig';

function Where() {
  const location = useLocation();
  return <div data-testid="where">{location.pathname}</div>;
}

export function mountAt(path: string, element: ReactElement) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TranslationProvider>
        <Routes>
          <Route path={path} element={element} />
          <Route path="*" element={<div data-testid="elsewhere" />} />
        </Routes>
      </TranslationProvider>
      <Where />
    </MemoryRouter>,
  );
}

export { advance } from './pageRig';

/** A fresh page state with the fake clock at a fixed time. */
export function freshEntryState() {
  freshPageState();
  vi.setSystemTime(1_000_000);
}

/** Test hooks of the sign-in pages: a fresh state at a fixed time and no sign-in under way; no toasts left after. */
export function signInTestHooks() {
  beforeEach(() => {
    freshEntryState();
    loginAttempt.clear();
    signInPicture.forget();
  });
  afterEach(() => {
    resetToastsForTest();
    vi.useRealTimers();
  });
}
