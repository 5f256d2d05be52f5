import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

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
