import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// A wait for what the page shows ends when it is shown; its limit only says when to give up, and
// a loaded machine can take more than the library's one second.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  delete window.__VORNAKITE__;
  try {
    window.localStorage.clear();
  } catch {
    // storage may be replaced by a test
  }
});

// jsdom has no media playback; the interface treats a refused play() as "no sound".
window.HTMLMediaElement.prototype.play = () => Promise.reject(new Error('no media in tests'));
