// The failed sign-in attempts before the current session, as the back end's audit record counted
// them at the sign-in. The overview empties that record after its notice, so the count is kept here
// for the rest of the session, in memory only, and every page that shows it reads it from here.
import { getSecurityAudit } from '../api';

let known: number | null = null;

function countOf(audit: unknown): number {
  const n = (audit as { failedAttemptsSinceLastLogin?: unknown } | null)?.failedAttemptsSinceLastLogin;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
}

/**
 * Takes the count from an audit answer read at arrival. No record (null) leaves a remembered count
 * alone: it is what a later visit of the overview reads once the record has been emptied.
 */
export function rememberSignInAudit(audit: unknown): number {
  if (audit === null || audit === undefined) return 0;
  known = countOf(audit);
  return known;
}

/** The count of this session: the remembered one, else the audit record as it stands. */
export async function signInFailures(): Promise<number> {
  if (known !== null) return known;
  try {
    const audit = await getSecurityAudit();
    // The overview may have remembered a count while this read was on its way.
    return known ?? countOf(audit);
  } catch {
    return known ?? 0;
  }
}

/** A new sign-in starts: the previous session's count no longer applies. */
export function forgetSignInAudit(): void {
  known = null;
}
