// Rules of the backup page that do not depend on rendering.
import { getRawErrorMessage } from '../../api';

export const BACKUP_EXTENSION = 'vornakite-backup';
export const WORD_COUNT = 12;

export interface BackupLocation {
  directory: string;
  syncKind: string;
}

export interface HealthTarget {
  directory: string;
  error: string | null;
  proven: boolean;
  written: boolean;
}

export function toLocations(value: unknown): BackupLocation[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((l): l is Record<string, unknown> => typeof l === 'object' && l !== null && typeof (l as Record<string, unknown>).directory === 'string')
    .map((l) => ({ directory: l.directory as string, syncKind: typeof l.syncKind === 'string' ? l.syncKind : '' }));
}

export function toTargets(value: unknown): HealthTarget[] {
  const list = typeof value === 'object' && value !== null ? (value as Record<string, unknown>).targets : null;
  if (!Array.isArray(list)) return [];
  return list
    .filter((t): t is Record<string, unknown> => typeof t === 'object' && t !== null && typeof (t as Record<string, unknown>).directory === 'string')
    .map((t) => ({
      directory: t.directory as string,
      error: typeof t.error === 'string' ? t.error : null,
      proven: t.proven === true,
      written: t.written === true,
    }));
}

export function destinationKindKey(location: BackupLocation): string {
  return location.syncKind === 'cloudSynced' ? 'backup_page.destinations_kind_cloud' : 'backup_page.destinations_kind_device';
}

/** The state of a destination from the health target of the same directory. */
export function destinationStatusKey(directory: string, targets: readonly (Pick<HealthTarget, 'directory'> & Partial<HealthTarget>)[]): string {
  const target = targets.find((t) => t.directory === directory);
  if (!target) return 'backup_page.destinations_status_pending';
  if (target.error === 'unreachable') return 'backup_page.destinations_status_unreachable';
  if (target.error === 'proof_failed') return 'backup_page.destinations_status_proof_failed';
  if (target.proven) return 'backup_page.destinations_status_proven';
  if (target.written) return 'backup_page.destinations_status_written';
  return 'backup_page.destinations_status_pending';
}

export function countWords(text: string): number {
  return text.split(/\s+/).filter(Boolean).length;
}

/** The verification window verifies only with exactly twelve words. */
export function windowCanVerify(words: string, verifying: boolean): boolean {
  return !verifying && countWords(words) === WORD_COUNT;
}

/** Restoring is refused on a vault that already holds entries. */
export function restoreBlocked(entryCount: unknown): boolean {
  return typeof entryCount === 'number' && entryCount > 0;
}

export function canRestore(opts: { restoring: boolean; entryCount: unknown; path: string | null }): boolean {
  return !opts.restoring && !restoreBlocked(opts.entryCount) && opts.path !== null;
}

/** The last segment of a path, for either separator. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export function formatClock(at: Date, locale: string): string {
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { hour: '2-digit', minute: '2-digit' }).format(at);
}

export function restoreErrorIsTargetNotEmpty(error: unknown): boolean {
  return getRawErrorMessage(error).includes('BACKUP_RESTORE_TARGET_NOT_EMPTY');
}

export type VerifyStatus = 'ok' | 'factor_missing' | 'unreadable';

export function toVerifyResult(value: unknown): { status: VerifyStatus; entryCount: number } | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (v.status !== 'ok' && v.status !== 'factor_missing' && v.status !== 'unreadable') return null;
  return { status: v.status, entryCount: typeof v.entryCount === 'number' ? v.entryCount : 0 };
}
