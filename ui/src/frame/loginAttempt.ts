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

// The login picture of a sign-in that failed at the master password. The back end sends the user
// back through the PIN; on the way back to the start page the picture is offered again, so that
// only the password has to be retried. Memory of this web view only, never storage; it goes with
// a success, with another picture chosen and with every lock, so that the next sign-in does not
// name the file that holds the vault to whoever sits at the screen.
export interface RememberedPicture {
  path: string;
  kind: 'none' | 'loginStego' | 'vaultStego';
}

let picture: RememberedPicture | null = null;

export const signInPicture = {
  remember(p: RememberedPicture): void {
    picture = { ...p };
  },
  recall(): RememberedPicture | null {
    return picture ? { ...picture } : null;
  },
  forget(): void {
    picture = null;
  },
};

/** What every lock and every sign-in that went through leave behind: no attempt and no picture. */
export function forgetSignIn(): void {
  attemptId = null;
  picture = null;
}
