import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { getLocalePref, setLocalePref } from '../api';
import { isDesktopShell } from '../bridge';
import { DEFAULT_LOCALE, isLocale, type Locale } from './tables';
import { LOCALE_STORAGE_KEY } from './storage';
import { translate, type TranslateFn } from './translate';

export { LOCALE_STORAGE_KEY };

export type FirstRun = 'pending' | 'chosen' | 'unchosen';

export interface TranslationContextValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: TranslateFn;
  firstRun: FirstRun;
}

const TranslationContext = createContext<TranslationContextValue | null>(null);

/** The stored language, or null; `unreadable` when storage cannot be read at all. */
function readStored(): Locale | null | 'unreadable' {
  try {
    const value = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isLocale(value) ? value : null;
  } catch {
    return 'unreadable';
  }
}

function writeStored(locale: Locale) {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // The language then lives for this load only; the back end's preference still applies.
  }
}

type BackendState = 'pending' | 'found' | 'none';

export function TranslationProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(() => {
    const stored = readStored();
    return isLocale(stored) ? stored : DEFAULT_LOCALE;
  });
  const [chosenThisLoad, setChosenThisLoad] = useState(false);
  const [backend, setBackend] = useState<BackendState>(() => (isDesktopShell() ? 'pending' : 'none'));

  useEffect(() => {
    if (!isDesktopShell()) return;
    let cancelled = false;
    getLocalePref()
      .then((pref) => {
        if (cancelled) return;
        if (isLocale(pref)) {
          setLocaleState(pref);
          writeStored(pref);
          setBackend('found');
          return;
        }
        const stored = readStored();
        if (isLocale(stored)) setLocalePref(stored).catch(() => {});
        setBackend('none');
      })
      .catch(() => {
        if (!cancelled) setBackend('none');
      });
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  const setLocale = useCallback((code: Locale) => {
    setLocaleState(code);
    setChosenThisLoad(true);
    writeStored(code);
    if (isDesktopShell()) setLocalePref(code).catch(() => {});
  }, []);

  const t = useCallback<TranslateFn>((key, params) => translate(locale, key, params), [locale]);

  const stored = readStored();
  const firstRun: FirstRun =
    stored !== null || chosenThisLoad || backend === 'found'
      ? 'chosen'
      : backend === 'pending'
        ? 'pending'
        : 'unchosen';

  const value = useMemo(() => ({ locale, setLocale, t, firstRun }), [locale, setLocale, t, firstRun]);
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}

export function useTranslation(): TranslationContextValue {
  const context = useContext(TranslationContext);
  if (!context) throw new Error('useTranslation must be used within a TranslationProvider');
  return context;
}
