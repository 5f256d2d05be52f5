// The one pending sign-in attempt that the start page hands to the unlocking page. It lives only
// in the web view's memory.
let attemptId: string | null = null;

export const loginAttempt = {
  set(id: string): void {
    attemptId = id;
  },
  get(): string | null {
    return attemptId;
  },
  clear(): void {
    attemptId = null;
  },
};
