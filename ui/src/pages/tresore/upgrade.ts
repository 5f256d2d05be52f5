// What the container upgrade card shows for a status of the back end.
import type { TranslateFn } from '../../i18n';
import { formatBytes } from './fileKinds';

export interface UpgradeStatus {
  format: string;
  progress: { phase: string; doneBytes: number; totalBytes: number } | null;
  writesBlocked: boolean;
  retryAvailable: boolean;
  upgradeNowAvailable: boolean;
  notice: { code: string; neededBytes: number; excessBytes: number } | null;
  /** The old areas' clearing stopped, and why; it stays so until the vault changes. */
  stopped: { reason: string } | null;
}

/** Wait between two status reads while a run is going on. */
export const UPGRADE_POLL_MS = 2000;

const NOTICE_KEYS: Record<string, string> = {
  CLOUD_SYNCED_FOLDER: 'upgrade_deferred_cloud_synced_folder',
  CLOUD_PLACEHOLDER: 'upgrade_deferred_cloud_placeholder',
  CONTAINER_BUSY: 'upgrade_deferred_container_busy',
  LOW_DISK_SPACE: 'upgrade_deferred_low_disk_space',
  UPGRADE_UNSAFE_DRIVE: 'upgrade_deferred_unsafe_drive',
  UPGRADE_TOO_SMALL: 'upgrade_deferred_too_small',
  UPGRADE_FILE_LIST_TOO_LONG: 'upgrade_deferred_file_list_too_long',
  UPGRADE_NO_STAGING_SPACE: 'upgrade_deferred_no_staging_space',
  UPGRADE_INCONSISTENT_TABLE: 'upgrade_deferred_inconsistent_table',
  UPGRADE_PAUSED: 'upgrade_deferred_paused',
  UPGRADE_PAUSED_NO_ROOM: 'upgrade_deferred_paused_no_room',
  UPGRADE_TOO_MANY_DAMAGED: 'upgrade_deferred_too_many_damaged',
  CONTAINER_UPGRADE_INTERRUPTED: 'upgrade_deferred_interrupted',
  UPGRADE_WIPE_STOPPED: 'upgrade_stopped_unknown',
};

const STOP_KEYS: Record<string, string> = {
  NO_FREE_PAGE: 'upgrade_stopped_no_free_page',
  INCONSISTENT_RUNS: 'upgrade_stopped_inconsistent_runs',
};

/** The text key of a stop reason; a reason without a text of its own gets the general one. */
export function upgradeStopKey(reason: string): string {
  return `tresore.${Object.prototype.hasOwnProperty.call(STOP_KEYS, reason) ? STOP_KEYS[reason] : 'upgrade_stopped_unknown'}`;
}

/** The text key of a waiting reason, or null for a code without a text. */
export function upgradeNoticeKey(code: string): string | null {
  return Object.prototype.hasOwnProperty.call(NOTICE_KEYS, code) ? `tresore.${NOTICE_KEYS[code]}` : null;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function toUpgradeStatus(raw: unknown): UpgradeStatus | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.format !== 'string' || !r.format) return null;
  const p = r.progress && typeof r.progress === 'object' ? (r.progress as Record<string, unknown>) : null;
  const n = r.notice && typeof r.notice === 'object' ? (r.notice as Record<string, unknown>) : null;
  const st = r.stopped && typeof r.stopped === 'object' ? (r.stopped as Record<string, unknown>) : null;
  return {
    format: r.format,
    progress: p ? { phase: typeof p.phase === 'string' ? p.phase : '', doneBytes: num(p.doneBytes), totalBytes: num(p.totalBytes) } : null,
    writesBlocked: r.writesBlocked === true,
    retryAvailable: r.retryAvailable === true,
    upgradeNowAvailable: r.upgradeNowAvailable === true,
    notice: n ? { code: typeof n.code === 'string' ? n.code : '', neededBytes: num(n.neededBytes), excessBytes: num(n.excessBytes) } : null,
    stopped: st ? { reason: typeof st.reason === 'string' ? st.reason : '' } : null,
  };
}

export function upgradeRunning(status: UpgradeStatus | null): boolean {
  return !!status?.progress && status.progress.phase !== 'done';
}

export function upgradePercent(doneBytes: number, totalBytes: number): number {
  if (!totalBytes) return 0;
  return Math.min(100, Math.round((doneBytes / totalBytes) * 100));
}

export type UpgradeCard =
  | { kind: 'running'; text: string; percent: number; line: string }
  | { kind: 'deferred'; text: string; writesBlocked: boolean; buttons: ('now' | 'retry')[] }
  | { kind: 'stopped'; title: string; text: string }
  | { kind: 'pending_write' }
  | null;

/** What the card shows for a status; null when it shows nothing. */
export function upgradeCard(status: UpgradeStatus | null, t: TranslateFn): UpgradeCard {
  if (!status) return null;
  if (upgradeRunning(status)) {
    const p = status.progress!;
    const percent = upgradePercent(p.doneBytes, p.totalBytes);
    return {
      kind: 'running',
      text: t(p.phase === 'wipe' ? 'tresore.upgrade_running_wipe' : 'tresore.upgrade_running_reseal'),
      percent,
      line: t('tresore.upgrade_progress', { percent }),
    };
  }
  if (status.stopped) {
    return { kind: 'stopped', title: t('tresore.upgrade_stopped_title'), text: t(upgradeStopKey(status.stopped.reason)) };
  }
  const key = status.notice ? upgradeNoticeKey(status.notice.code) : null;
  if (key && status.notice) {
    const buttons: ('now' | 'retry')[] = [];
    if (status.upgradeNowAvailable) buttons.push('now');
    if (status.retryAvailable) buttons.push('retry');
    return {
      kind: 'deferred',
      text: t(key, { needed: formatBytes(status.notice.neededBytes), excess: status.notice.excessBytes }),
      writesBlocked: status.writesBlocked,
      buttons,
    };
  }
  if (status.writesBlocked) return { kind: 'pending_write' };
  return null;
}
