// The hidden vaults page's rules that need no rendering: open failures, the rescue notice, and the
// creation wizard's checks.
import { getErrorCode, getRawErrorMessage } from '../../api';
import type { TranslateFn } from '../../i18n';

export type VaultView = 'select_type' | 'open_password' | 'step1_location' | 'step2_size' | 'step3_password' | 'creating' | 'file_browser';

/** The session marker: a session is open. Never a password. */
export const SESSION_MARKER = '__session__';

export interface VaultFile {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedAt: string;
  createdAt: string;
  isFavorite: boolean;
}

/** The last segment of a volume path; the root is "/". */
export function lastSegment(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '/';
}

/** The folder above a volume path ("/a" gives "/"). */
export function parentDir(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  parts.pop();
  return parts.length ? `/${parts.join('/')}` : '/';
}

/** A path inside a folder. */
export function joinPath(dir: string, name: string): string {
  return dir === '/' || dir === '' ? `/${name}` : `${dir}/${name}`;
}

/** Folders first, then favourites, then by name. */
export function sortListing(files: readonly VaultFile[], locale: string): VaultFile[] {
  return [...files].sort(
    (a, b) => Number(b.isDir) - Number(a.isDir) || Number(b.isFavorite) - Number(a.isFavorite) || a.name.localeCompare(b.name, locale),
  );
}

export function toVaultFiles(raw: unknown): VaultFile[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((r): r is Record<string, unknown> => r !== null && typeof r === 'object' && typeof (r as Record<string, unknown>).path === 'string')
    .map((r) => ({
      name: lastSegment(r.path as string),
      path: r.path as string,
      isDir: r.isDirectory === true,
      size: typeof r.sizeBytes === 'number' ? r.sizeBytes : 0,
      modifiedAt: typeof r.modifiedAt === 'string' ? r.modifiedAt : '',
      createdAt: typeof r.createdAt === 'string' ? r.createdAt : '',
      isFavorite: r.isFavorite === true,
    }));
}

export interface OpenInfo {
  entryCount: number;
  usedBytes: number;
  capacityBytes: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export function toOpenInfo(r: Record<string, unknown>): OpenInfo {
  return { entryCount: num(r.entryCount), usedBytes: num(r.usedBytes), capacityBytes: num(r.capacityBytes) };
}

const OPEN_MARKERS: [string, string, string][] = [
  ['CONTAINER_NEEDS_NEWER_APP', 'tresore.error_needs_newer_app_title', 'tresore.error_needs_newer_app_desc'],
  ['CONTAINER_BUSY', 'tresore.error_container_busy_title', 'tresore.error_container_busy_desc'],
  ['CONTAINER_UPGRADE_INTERRUPTED', 'tresore.error_upgrade_interrupted_title', 'tresore.error_upgrade_interrupted_desc'],
  // A file table that is no tree (duplicate ids, a folder below itself, too deep): the file is damaged.
  ['Corrupted("file_table_', 'tresore.error_container_damaged_title', 'tresore.error_container_damaged_desc'],
];

/**
 * The notice of a failed open by password. `recovery` means the backup-file section is offered:
 * the password was wrong or the vault belongs to another device.
 */
export function openFailure(error: unknown): { title: string; description: string; recovery: boolean } {
  if (getErrorCode(error) === 'VALIDATION_ERROR') {
    const raw = getRawErrorMessage(error);
    for (const [marker, title, description] of OPEN_MARKERS) {
      if (raw.includes(marker)) return { title, description, recovery: false };
    }
  }
  return { title: 'tresore.error_recovery_required_title', description: 'tresore.error_recovery_required_desc', recovery: true };
}

/** The number of words typed into the twelve-word field. */
export function wordCount(phrase: string): number {
  return phrase.split(/\s+/).filter((w) => w !== '').length;
}

export function backupOpenEnabled(s: { backupBase64: string | null; path: string; password: string; phrase: string; opening: boolean }): boolean {
  return !!s.backupBase64 && !!s.path && s.password.trim() !== '' && wordCount(s.phrase) === 12 && !s.opening;
}

/** The last segment of a path, split at "/" and "\". */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

const RESCUE_MAIN: Record<string, string> = {
  backup_not_configured: 'tresore.rescue_blocked_backup_not_configured',
  backup_unreachable: 'tresore.rescue_blocked_backup_unreachable',
  backup_proof_failed: 'tresore.rescue_blocked_backup_proof_failed',
  rescue_slots_full: 'tresore.rescue_blocked_rescue_slots_full',
};

const STAGES: [string, string][] = [
  ['store:', 'tresore.rescue_stage_store'],
  ['write:', 'tresore.rescue_stage_write'],
  ['refresh:', 'tresore.rescue_stage_refresh'],
  ['error:', 'tresore.rescue_stage_error'],
];

const OUTCOMES: [RegExp, string][] = [
  [/\bproof_failed\b/g, 'tresore.rescue_outcome_proof_failed'],
  [/\bunreachable\b/g, 'tresore.rescue_outcome_unreachable'],
  [/\bnot written\b/g, 'tresore.rescue_outcome_not_written'],
  [/\bwritten\b/g, 'tresore.rescue_outcome_written'],
  [/\bok\b/g, 'tresore.rescue_outcome_ok'],
];

/** The main text key and the translated detail of a rescue reason "code|detail". */
export function rescueReason(reason: string, t: TranslateFn): { mainKey: string | null; detail: string } {
  const bar = reason.indexOf('|');
  const code = bar < 0 ? reason : reason.slice(0, bar);
  let detail = bar < 0 ? '' : reason.slice(bar + 1);
  for (const [prefix, key] of STAGES) {
    if (detail.startsWith(prefix)) {
      detail = `${t(key)}:${detail.slice(prefix.length)}`;
      break;
    }
  }
  // Each outcome is replaced once, in order, so that a translated text is not translated again.
  const pieces: (string | { key: string })[] = [detail];
  for (const [pattern, key] of OUTCOMES) {
    for (let i = 0; i < pieces.length; i++) {
      const piece = pieces[i];
      if (typeof piece !== 'string') continue;
      const split = piece.split(pattern);
      if (split.length === 1) continue;
      const replaced: (string | { key: string })[] = [];
      split.forEach((part, j) => {
        if (j > 0) replaced.push({ key });
        replaced.push(part);
      });
      pieces.splice(i, 1, ...replaced);
      i += replaced.length - 1;
    }
  }
  return {
    mainKey: RESCUE_MAIN[code] ?? null,
    detail: pieces.map((p) => (typeof p === 'string' ? p : t(p.key))).join(''),
  };
}

// ---- creation wizard ----

export const CAMOUFLAGES = ['.zip', '.iso', '.vmdk', '.vhd', '.dmg'] as const;
export const SIZES = ['100mb', '500mb', '2gb', '10gb', 'custom'] as const;
export type SizeChoice = (typeof SIZES)[number];

/** Delay before "Create vault" accepts a press after step 3 is shown. */
export const CREATE_ARM_MS = 350;
/** How long the finished animation stays before the file browser takes over. */
export const CREATE_HANDOVER_MS = 2200;

/** The custom size in bytes, or null when the field holds no whole number of MiB above 0. */
export function customSizeBytes(text: string): number | null {
  const mib = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(mib) || mib <= 0) return null;
  return mib * 1024 * 1024;
}

export type Strength = { key: string; color: string; fraction: number } | null;
export function passwordStrength(password: string): Strength {
  if (!password) return null;
  if (password.length < 6) return { key: 'tresore.strength_weak', color: '#f87171', fraction: 0.25 };
  if (password.length < 10) return { key: 'tresore.strength_medium', color: '#facc15', fraction: 0.5 };
  return { key: 'tresore.strength_strong', color: '#34d399', fraction: 1 };
}

export function createEnabled(s: { armed: boolean; creating: boolean; password: string; confirm: string }): boolean {
  return s.armed && !s.creating && s.password !== '' && s.password === s.confirm;
}

export function createRequest(s: {
  location: string;
  filename: string;
  camouflage: string;
  size: SizeChoice;
  customBytes: number | null;
  password: string;
}): Record<string, unknown> {
  const request: Record<string, unknown> = {
    location: s.location,
    filename: s.filename,
    camouflage: s.camouflage,
    size: s.size,
    password: s.password,
    enableDecoy: false,
  };
  if (s.size === 'custom' && s.customBytes !== null) request.customSizeBytes = s.customBytes;
  return request;
}

/**
 * The text key of a failed creation. Only validation messages carry their text to the page; a
 * failing security chip arrives as a cryptographic error, a size the profile cannot hold as
 * CONTAINER_TOO_SMALL. Null means the generic fallback.
 */
export function createErrorKey(error: unknown): string | null {
  const code = getErrorCode(error);
  if (code === 'REQUIRES_ONLINE') return 'error.unlock.requires_online';
  const raw = getRawErrorMessage(error);
  const lower = raw.toLowerCase();
  if (raw.includes('already exists')) return 'tresore.error_create_exists';
  if (code === 'CRYPTO_ERROR' || raw.includes('hardware attestation')) return 'tresore.error_create_chip';
  if (raw.includes('Container location')) return 'tresore.error_create_location';
  if (lower.includes('container_too_small') || lower.includes('container too small') || raw.includes('usable capacity'))
    return 'tresore.error_create_size';
  return null;
}
