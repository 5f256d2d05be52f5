// Renders one entry page inside the router and the translation context, with a line that shows
// where the router stands.
import { act, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { vi } from 'vitest';
import { TranslationProvider } from '../src/i18n';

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

/** Lets pending answers and timers up to `ms` run. */
export const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

export function useFakeClock() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(1_000_000);
}
