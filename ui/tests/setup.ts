import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete window.__VORNAKITE_SHELL__;
  try {
    window.localStorage.clear();
  } catch {
    // storage may be replaced by a test
  }
});
