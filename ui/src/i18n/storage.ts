/** Where the web view keeps the chosen language: read by the interface and by the page shell. */
export const LOCALE_STORAGE_KEY = 'vornakite.locale';
