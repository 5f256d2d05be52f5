// The channel as the shell injects it: one self-contained script for the isolated world, the cipher
// bundled in. The build defines __VK_PLAIN_ANSWERS_ACCEPTED__: true only in the script of test
// builds, whose program can send one command's answer unsealed on purpose (the control of the
// memory scans); a shipped program's page accepts sealed answers only.
import { isAppTopPage, startChannel, type MessageHandler } from './channel';

declare const __VK_PLAIN_ANSWERS_ACCEPTED__: boolean;

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const handler = isAppTopPage(window) ? window.webkit?.messageHandlers?.vornakite : undefined;
if (handler) {
  void startChannel({
    handler,
    plainAnswersAccepted: __VK_PLAIN_ANSWERS_ACCEPTED__,
    win: window,
    subtle: crypto.subtle,
  }).catch(() => {});
}
