import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n';
import {
  fileKindOf,
  formatBytes,
  isImageFile,
  isPlayableMedia,
  isPreviewableFile,
  isVideoFile,
  PREVIEWABLE_EXTENSIONS,
} from '../src/pages/tresore/fileKinds';
import {
  backupOpenEnabled,
  baseName,
  createEnabled,
  createErrorKey,
  createRequest,
  customSizeBytes,
  openFailure,
  passwordStrength,
  rescueReason,
  wordCount,
} from '../src/pages/tresore/logic';
import { toUpgradeStatus, upgradeCard, upgradeNoticeKey } from '../src/pages/tresore/upgrade';

const t = (key: string, params?: Record<string, unknown>) => translate('en', key, params);

describe('file kinds', () => {
  it.each([
    [0, '0 B'],
    [5, '5.0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [12 * 1024 * 1024, '12 MB'],
    [1572864, '1.5 MB'],
  ])('%i bytes are %j', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it('has eighty previewable extensions', () => {
    expect(PREVIEWABLE_EXTENSIONS.size).toBe(80);
  });

  it.each([
    // name, icon, image, video, playable, previewable
    ['photo.JPG', 'image', true, false, true, true],
    ['clip.mkv', 'video', false, false, false, true],
    ['clip.MOV', 'video', false, true, true, true],
    ['song.aac', 'audio', false, false, false, false],
    ['archive.tar.gz', 'zip', false, false, false, false],
    ['logo.svg', 'image', false, false, false, true],
    ['README', 'file', false, false, false, false],
    ['main.rs', 'code', false, false, false, true],
    ['notes.md', 'text', false, false, false, true],
    ['paper.pdf', 'doc', false, false, false, true],
  ])('%s: icon %s, image %s, video %s, playable %s, previewable %s', (name, icon, image, video, playable, previewable) => {
    expect(fileKindOf(name).icon).toBe(icon);
    expect(isImageFile(name)).toBe(image);
    expect(isVideoFile(name)).toBe(video);
    expect(isPlayableMedia(name)).toBe(playable);
    expect(isPreviewableFile(name)).toBe(previewable);
  });
});

describe('upgrade card', () => {
  const base = { format: 'v13', writesBlocked: false, retryAvailable: false, upgradeNowAvailable: false };

  it('maps the waiting codes to their texts, and unknown codes to none', () => {
    expect(upgradeNoticeKey('LOW_DISK_SPACE')).toBe('tresore.upgrade_deferred_low_disk_space');
    expect(upgradeNoticeKey('CONTAINER_UPGRADE_INTERRUPTED')).toBe('tresore.upgrade_deferred_interrupted');
    expect(upgradeNoticeKey('SOMETHING_NEW')).toBeNull();
    expect(upgradeNoticeKey('toString')).toBeNull();
  });

  it.each([
    [3, 8, '38% done'],
    [0, 0, '0% done'],
    [9, 8, '100% done'],
  ])('%i of %i bytes read %j', (doneBytes, totalBytes, line) => {
    const card = upgradeCard(toUpgradeStatus({ ...base, progress: { phase: 'reseal', doneBytes, totalBytes } }), t);
    expect(card).toMatchObject({ kind: 'running', line });
  });

  it('fills the needed space and orders the buttons', () => {
    const card = upgradeCard(
      toUpgradeStatus({ ...base, retryAvailable: true, upgradeNowAvailable: true, notice: { code: 'LOW_DISK_SPACE', neededBytes: 1572864 } }),
      t,
    );
    expect(card).toMatchObject({ kind: 'deferred', buttons: ['now', 'retry'] });
    expect(card && card.kind === 'deferred' ? card.text : '').toContain('needs 1.5 MB more free');
  });

  it('shows nothing for an unknown code unless writes are blocked; a status without format is none', () => {
    expect(upgradeCard(toUpgradeStatus({ ...base, notice: { code: 'X' } }), t)).toBeNull();
    expect(upgradeCard(toUpgradeStatus({ ...base, writesBlocked: true, notice: { code: 'X' } }), t)).toEqual({ kind: 'pending_write' });
    expect(toUpgradeStatus({ progress: null })).toBeNull();
    expect(upgradeCard(toUpgradeStatus({ ...base, progress: { phase: 'done', doneBytes: 8, totalBytes: 8 } }), t)).toBeNull();
  });
});

describe('opening a vault', () => {
  it.each([
    [{ code: 'VALIDATION_ERROR', message: 'Validation error: CONTAINER_BUSY' }, 'tresore.error_container_busy_title', false],
    [{ code: 'VALIDATION_ERROR', message: 'CONTAINER_NEEDS_NEWER_APP' }, 'tresore.error_needs_newer_app_title', false],
    [{ code: 'VALIDATION_ERROR', message: 'CONTAINER_UPGRADE_INTERRUPTED' }, 'tresore.error_upgrade_interrupted_title', false],
    [
      { code: 'VALIDATION_ERROR', message: 'Validation error: Failed to open container: Corrupted("file_table_cycle")' },
      'tresore.error_container_damaged_title',
      false,
    ],
    [{ code: 'INVALID_PASSWORD', message: 'CONTAINER_BUSY' }, 'tresore.error_recovery_required_title', true],
    [{ code: 'CRYPTO_ERROR', message: 'Cryptographic error' }, 'tresore.error_recovery_required_title', true],
  ])('%j gives %s', (error, title, recovery) => {
    expect(openFailure(error)).toMatchObject({ title, recovery });
  });

  it('enables the backup open only with exactly twelve words, a file and a password', () => {
    const twelve = 'a b c d e f g h i j k l';
    const ok = { backupBase64: 'AA==', path: '/v.zip', password: 'pw', phrase: ` ${twelve}\n`, opening: false };
    expect(wordCount(ok.phrase)).toBe(12);
    expect(backupOpenEnabled(ok)).toBe(true);
    expect(backupOpenEnabled({ ...ok, phrase: 'a b c d e f g h i j k' })).toBe(false);
    expect(backupOpenEnabled({ ...ok, backupBase64: null })).toBe(false);
    expect(backupOpenEnabled({ ...ok, password: '   ' })).toBe(false);
    expect(backupOpenEnabled({ ...ok, opening: true })).toBe(false);
    expect(baseName('C:\\backups\\me.vornakite-backup')).toBe('me.vornakite-backup');
  });

  it('translates the rescue reason backup_unreachable|write: unreachable', () => {
    expect(rescueReason('backup_unreachable|write: unreachable', t)).toEqual({
      mainKey: 'tresore.rescue_blocked_backup_unreachable',
      detail: 'writing the backup: not reachable',
    });
    expect(rescueReason('weird', t)).toEqual({ mainKey: null, detail: '' });
    // "not written" wins over "written", and a replaced text is not replaced again.
    expect(rescueReason('backup_proof_failed|store: not written, refresh ok', t).detail).toBe('saving in the login picture: not written, refresh ok');
    expect(rescueReason('x|error: written', t).detail).toBe('error: written');
  });
});

describe('creation wizard', () => {
  it.each([
    ['12.7', 12 * 1024 * 1024],
    [' 1024 ', 1024 * 1024 * 1024],
    ['0', null],
    ['-5', null],
    ['abc', null],
    ['', null],
  ])('custom size %j gives %s', (text, bytes) => {
    expect(customSizeBytes(text)).toBe(bytes);
  });

  it.each([
    // The back end's own failures, as they reach the page.
    [{ code: 'VALIDATION_ERROR', message: 'Validation error: Container file already exists' }, 'tresore.error_create_exists'],
    [{ code: 'CRYPTO_ERROR', message: 'Cryptographic error' }, 'tresore.error_create_chip'],
    [{ code: 'VALIDATION_ERROR', message: 'Validation error: Container location does not exist' }, 'tresore.error_create_location'],
    [{ code: 'VALIDATION_ERROR', message: 'Validation error: CONTAINER_TOO_SMALL' }, 'tresore.error_create_size'],
    [{ code: 'VALIDATION_ERROR', message: 'validation error: container_too_small' }, 'tresore.error_create_size'],
    [{ code: 'VALIDATION_ERROR', message: 'Validation error: Requested usable capacity exceeds the maximum container size' }, 'tresore.error_create_size'],
    [{ code: 'REQUIRES_ONLINE', message: 'already exists' }, 'error.unlock.requires_online'],
    [{ code: 'IO_ERROR', message: 'I/O error' }, null],
  ])('%j gives %s', (error, key) => {
    expect(createErrorKey(error)).toBe(key);
  });

  it('builds the request without a decoy and with the custom size only for "custom"', () => {
    const s = { location: '/tmp', filename: 'tresor', camouflage: '.iso', size: '500mb' as const, customBytes: 5, password: 'pw' };
    expect(createRequest(s)).toEqual({ location: '/tmp', filename: 'tresor', camouflage: '.iso', size: '500mb', password: 'pw', enableDecoy: false });
    expect(createRequest({ ...s, size: 'custom' })).toMatchObject({ size: 'custom', customSizeBytes: 5 });
  });

  it('arms creation only with equal, non-empty passwords', () => {
    expect(createEnabled({ armed: true, creating: false, password: 'a', confirm: 'a' })).toBe(true);
    expect(createEnabled({ armed: false, creating: false, password: 'a', confirm: 'a' })).toBe(false);
    expect(createEnabled({ armed: true, creating: false, password: 'a', confirm: 'b' })).toBe(false);
    expect(createEnabled({ armed: true, creating: false, password: '', confirm: '' })).toBe(false);
    expect([passwordStrength(''), passwordStrength('12345')?.key, passwordStrength('123456789')?.key, passwordStrength('1234567890')?.key]).toEqual([
      null,
      'tresore.strength_weak',
      'tresore.strength_medium',
      'tresore.strength_strong',
    ]);
  });
});
