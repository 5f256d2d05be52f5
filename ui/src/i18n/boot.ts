// The page shell's loading line, in the interface's languages, for the build of index.html.
//
// The window paints the served markup before the interface's script has run: after a lock, the
// locked start shows it for a moment. Its text therefore comes from the same table as the
// interface's own loading view, one line per language, and a small script in the page's head shows
// the line of the language stored in the web view before anything is painted. Without a stored
// choice (the program clears the web view's data at every start) no language is known yet, and
// the shell shows no text rather than one in a language the user may not read; the interface
// takes over as soon as the back end has told it the language.
import router from './tables/router.json';
import { LOCALE_STORAGE_KEY } from './storage';

/** The attribute of the document's root element that names the language the shell shows. */
export const BOOT_LOCALE_ATTRIBUTE = 'data-boot-locale';

type Texts = { [locale: string]: { loading?: unknown } };

const escapeHtml = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

/** The loading text of each language of the table, in the table's order. */
export function bootLines(texts: Texts = router): { locale: string; text: string }[] {
  return Object.entries(texts).map(([locale, section]) => {
    if (typeof section.loading !== 'string') throw new Error(`the ${locale} table has no router.loading`);
    return { locale, text: section.loading };
  });
}

/** The markup of the loading line: one element per language, each shown only for its language. */
export function bootTextMarkup(texts: Texts = router): string {
  return bootLines(texts)
    .map(({ locale, text }) => `<span class="vk-boot-text" lang="${escapeHtml(locale)}">${escapeHtml(text)}</span>`)
    .join('');
}

/**
 * The head script: names the stored language on the root element (and as the document's language)
 * when it is one of the table's, and does nothing when storage holds none or cannot be read. The
 * page's policy admits it by its hash, which the program's build takes from the built page.
 */
export function bootScript(texts: Texts = router): string {
  const locales = JSON.stringify(bootLines(texts).map((line) => line.locale));
  return (
    `try{var l=window.localStorage.getItem(${JSON.stringify(LOCALE_STORAGE_KEY)});` +
    `if(${locales}.indexOf(l)>=0){var d=document.documentElement;d.setAttribute(${JSON.stringify(BOOT_LOCALE_ATTRIBUTE)},l);d.lang=l;}}catch(e){}`
  );
}
