// What a browser page showed and asked, for a journey to wait on and to print when it fails: the
// notices the page showed (kept by a script in the page, since a notice goes after a few seconds)
// and the commands it sent with their answers. Secrets are never printed: values under names
// such as password, PIN or phrase, and the bare answers of commands named so, are masked.
import { PATIENCE } from './patience.mjs';

// Injected into every page before its own scripts: window.__vkNoticeLog lists each notice once,
// oldest first, as { variant, title, description }.
export const NOTICE_RECORDER = `(() => {
  if (window.top !== window || window.__vkNoticeLog) return;
  const log = (window.__vkNoticeLog = []);
  const byId = new Map();
  const read = () => {
    for (const el of document.querySelectorAll('.vk-toast')) {
      const id = el.getAttribute('data-toast-id') ?? '';
      const title = el.querySelector('.vk-toast-title')?.textContent ?? '';
      const description = el.querySelector('.vk-toast-description')?.textContent ?? '';
      const known = byId.get(id);
      if (known) {
        known.title = title || known.title;
        known.description = description || known.description;
        continue;
      }
      const variant = (/vk-toast--([a-z]+)/.exec(el.className) ?? [])[1] ?? '';
      const entry = { variant, title, description };
      byId.set(id, entry);
      log.push(entry);
    }
  };
  new MutationObserver(read).observe(document, { subtree: true, childList: true, characterData: true });
})();`;

// The notices the page has shown since it was loaded.
export const noticesShown = (page) => page.evaluate(() => window.__vkNoticeLog ?? []);

// Where the page's notice log ends now: a later untilNotice looks only at what comes after.
export const noticeMark = async (page) => (await noticesShown(page)).length;

const noticeText = (n) => (n.description ? `${n.title} — ${n.description}` : n.title);

// Waits until the page shows a notice whose title or description is `text` (after `since`, a
// noticeMark), and fails at once when an error notice shows instead: the thing waited for will
// not come then, and the journey says what it saw rather than wait out its patience.
export async function untilNotice(page, text, { since = 0, timeout = PATIENCE } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const notices = (await noticesShown(page)).slice(since);
    const found = notices.find((n) => n.title === text || n.description === text);
    if (found) return found;
    const error = notices.find((n) => n.variant === 'destructive');
    if (error) throw new Error(`the error notice "${noticeText(error)}" was shown while waiting for the notice "${text}"`);
    if (Date.now() > end) throw new Error(`timed out waiting for the notice "${text}"`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Names whose values are masked wherever they stand, and commands whose bare answers are.
// `input` is what the two-factor reader is handed: an otpauth link or a bare key.
const SECRET_NAME = /pass|pin|phrase|secret|mnemonic|seed|master|token|otp|recovery|private|words?$|^key$|^text$|^value$|^input$|code$|answer|content|notes?$/i;
// A two-factor link carries its key, whatever name it stands under.
const OTP_LINK = /^\s*otpauth(-migration)?:/i;
const SECRET_COMMAND = /pass|pin|phrase|secret|mnemonic|seed|master|token|otp|recovery|private|reveal|generate|export|key|copy|note|text|read_|history/i;
const LONGEST = 96;

// A copy of `value` fit to print: strings in a secret place masked with their length, long ones cut.
export function masked(value, secret = false) {
  if (typeof value === 'string') {
    if (secret || OTP_LINK.test(value)) return `•••(${value.length})`;
    return value.length > LONGEST ? `${value.slice(0, LONGEST)}…(+${value.length - LONGEST})` : value;
  }
  if (Array.isArray(value)) return value.length > 12 ? [...value.slice(0, 12).map((v) => masked(v, secret)), `…(+${value.length - 12})`] : value.map((v) => masked(v, secret));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, masked(v, secret || SECRET_NAME.test(k))]));
  }
  return value;
}

// One line per command: what was asked, and the answer or that none has come yet.
export function commandLines(invoked, last = 12) {
  const from = Math.max(0, invoked.length - last);
  return invoked.slice(from).map((c, i) => {
    const asked = `#${from + i + 1} ${c.command} ${JSON.stringify(masked(c.args ?? {}))}`;
    if (!c.answer) return `${asked} -> no answer yet`;
    const took = c.answeredAt !== undefined && c.sentAt !== undefined ? ` after ${c.answeredAt - c.sentAt} ms` : '';
    const { ok, value, error } = c.answer;
    // An error's code and message never carry a secret, and they are what tells what went wrong.
    const shown = ok ? `ok ${JSON.stringify(masked(value, SECRET_COMMAND.test(c.command)))}` : `error ${JSON.stringify(error)}`;
    return `${asked} -> ${shown}${took}`;
  });
}

// Adds to the entry the page's request made the answer it got: `answer` (the envelope
// {ok, value | error}), with `sentAt` and `answeredAt` in ms since the epoch.
export function recordAnswer(request, entry) {
  entry.sentAt = Date.now();
  request
    .response()
    .then((response) => response?.json())
    .then((answer) => {
      if (answer === undefined) return;
      entry.answer = answer;
      entry.answeredAt = Date.now();
    })
    .catch(() => {}); // the page went away before the body was read
}

// What to print about a page when a journey has failed: its notices and its last commands.
export async function traceLines(page, invoked) {
  const lines = [];
  const notices = await noticesShown(page).catch(() => null);
  if (notices) lines.push(notices.length ? `notices: ${notices.map((n) => `[${n.variant}] ${noticeText(n)}`).join(' | ')}` : 'notices: none');
  if (invoked?.length) lines.push(`last commands of ${invoked.length}:`, ...commandLines(invoked).map((l) => `  ${l}`));
  return lines;
}
