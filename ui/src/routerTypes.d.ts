import type { NavigateOptions, To } from 'react-router';

// The interface runs under <BrowserRouter>, whose navigate returns nothing; the library types it
// as `void | Promise<void>` to cover its data routers too, and asks for this narrowing.
declare module 'react-router' {
  interface NavigateFunction {
    (to: To, options?: NavigateOptions): void;
    (delta: number): void;
  }
}
