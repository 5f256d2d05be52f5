import { copySensitiveText, openExternalUrl } from '../api';
import { toast } from '../components/notices';
import type { TranslateFn } from '../i18n';

/** The address to open for a stored web address, or null unless it is http or https. */
export function safeWebUrl(text: string): string | null {
  const trimmed = text.trim();
  const address = trimmed.includes('://') ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

/** Opens a stored web address in the system browser, with the page's notices. */
export async function openWebsite(url: string | null | undefined, t: TranslateFn): Promise<void> {
  if (!url || !url.trim()) {
    toast.warning(t('passwords.no_url'));
    return;
  }
  const safe = safeWebUrl(url);
  if (safe === null) {
    toast.error(t('passwords.unsafe_link'));
    return;
  }
  try {
    await openExternalUrl(safe);
  } catch {
    toast.error(t('passwords.error_link_open'));
  }
}

/** Copies a secret through the back end, which clears the clipboard again later. */
export async function copySecret(text: string, t: TranslateFn, doneKey: string): Promise<boolean> {
  try {
    await copySensitiveText(text);
    toast.success(t(doneKey));
    return true;
  } catch {
    toast.error(t('common.error_copy'));
    return false;
  }
}
