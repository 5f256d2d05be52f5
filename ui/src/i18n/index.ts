export { TranslationProvider, useTranslation, LOCALE_STORAGE_KEY } from './TranslationProvider';
export type { FirstRun, TranslationContextValue } from './TranslationProvider';
export { translate } from './translate';
export type { TranslateFn, TranslateParams } from './translate';
export { LANGUAGES, DEFAULT_LOCALE, isLocale, TABLES } from './tables';
export type { Locale } from './tables';
