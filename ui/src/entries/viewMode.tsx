import { useEffect, useReducer } from 'react';
import { Icon } from '../components/Icon';
import { useTranslation } from '../i18n';

export type ViewMode = 'list' | 'tiles';
export const VIEW_STORAGE_PREFIX = 'vornakite.view.';

// Shared by every page while the interface is loaded. The web view's site data is removed at every
// start and exit of the program, so a stored mode lasts one run.
const cache = new Map<string, ViewMode>();
const listeners = new Set<() => void>();

const isMode = (value: unknown): value is ViewMode => value === 'list' || value === 'tiles';

export function readViewMode(page: string, fallback: ViewMode): ViewMode {
  const cached = cache.get(page);
  if (cached) return cached;
  try {
    const stored = window.localStorage.getItem(VIEW_STORAGE_PREFIX + page);
    return isMode(stored) ? stored : fallback;
  } catch {
    return fallback;
  }
}

export function writeViewMode(page: string, mode: ViewMode): void {
  cache.set(page, mode);
  try {
    window.localStorage.setItem(VIEW_STORAGE_PREFIX + page, mode);
  } catch {
    // the mode still holds for this run
  }
  for (const l of [...listeners]) l();
}

/** Test aid: forgets the cached modes. */
export function resetViewModesForTest(): void {
  cache.clear();
}

export function useViewMode(page: string, fallback: ViewMode): [ViewMode, (mode: ViewMode) => void] {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    listeners.add(rerender);
    return () => {
      listeners.delete(rerender);
    };
  }, []);
  return [readViewMode(page, fallback), (mode) => writeViewMode(page, mode)];
}

export function ViewModeToggle({ mode, onChange }: { mode: ViewMode; onChange: (mode: ViewMode) => void }) {
  const { t } = useTranslation();
  return (
    <div className="vk-view-toggle" role="group" aria-label={t('common.view_mode')}>
      {(['list', 'tiles'] as const).map((m) => (
        <button
          key={m}
          type="button"
          className="vk-icon-button"
          aria-pressed={mode === m}
          aria-label={t(m === 'list' ? 'common.view_list' : 'common.view_tiles')}
          title={t(m === 'list' ? 'common.view_list' : 'common.view_tiles')}
          onClick={() => onChange(m)}
        >
          <Icon name={m === 'list' ? 'list' : 'grid'} color="slate" size={15} />
        </button>
      ))}
    </div>
  );
}
