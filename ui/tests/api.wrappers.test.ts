import { existsSync, readFileSync } from 'node:fs';
import { beforeEach, describe, expect, it } from 'vitest';
import * as api from '../src/api';
import { forgetCachedReads } from '../src/api';
import { BACKEND_NAMES_PATH, compareWithBackend, generate, OUTPUT_PATH, parseTable, TABLE_PATH } from '../scripts/gen-commands.mjs';
import { Failure, installFakeShell } from './fakeShell';

beforeEach(() => forgetCachedReads(true));

describe('command wrappers', () => {
  it('is generated from the current command table', () => {
    const table = readFileSync(TABLE_PATH, 'utf8');
    expect(readFileSync(OUTPUT_PATH, 'utf8')).toBe(generate(table));
  });

  it.runIf(existsSync(BACKEND_NAMES_PATH))('wraps only commands that the back end registers', () => {
    const rows = parseTable(readFileSync(TABLE_PATH, 'utf8'));
    expect(compareWithBackend(rows, readFileSync(BACKEND_NAMES_PATH, 'utf8')).missingInBackend).toEqual([]);
  });

  it('refuses a table with a duplicate or malformed row', () => {
    expect(() => parseTable('a_b aB drop none -\na_b aB drop none -\n')).toThrow(/twice/);
    expect(() => parseTable('a_b aB sometimes none -\n')).toThrow(/rule/);
  });

  it('reports wrapped commands that the back end does not register', () => {
    const rows = parseTable('get_entries getEntries cached none -\nlock_app lockApp session none -\n');
    expect(compareWithBackend(rows, '# registered\nget_entries\nget_hardware_key_state\n')).toEqual({
      missingInBackend: ['lock_app'],
      unwrapped: ['get_hardware_key_state'],
    });
  });

  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ['no arguments', () => api.getVaultStatus(), 'get_vault_status', undefined],
    ['empty object', () => api.confirmLoginRecoverySetup(), 'confirm_login_recovery_setup', {}],
    ['positional', () => api.addToHiddenVault('/tmp/a', '/docs', '/tmp'), 'add_to_hidden_vault', { filePath: '/tmp/a', vaultPath: '/docs', sourceDir: '/tmp' }],
    ['request record', () => api.createEntry({ name: 'n' }), 'create_entry', { request: { name: 'n' } }],
    ['page object whole', () => api.prepareLoginStegoAuth({ carrierPath: '/p.png', password: 'pw' }), 'prepare_login_stego_auth', { carrierPath: '/p.png', password: 'pw' }],
    ['keys taken from an object', () => api.openHiddenVaultWithBackupFile({ path: '/c', password: 'p', backupBytesBase64: 'AA==', phrase: 'w', extra: 1 } as never), 'open_hidden_vault_with_backup_file', { path: '/c', password: 'p', backupBytesBase64: 'AA==', phrase: 'w' }],
    ['pin defaults to empty', () => api.confirmHardwareLoginFactor('att-1'), 'confirm_hardware_login_factor', { pin: '', authAttemptId: 'att-1' }],
    ['missing phrase sent as null', () => api.verifyLoginBackupFile('/b'), 'verify_login_backup_file', { path: '/b', phrase: null }],
  ])('builds the argument object: %s', async (_label, call, command, args) => {
    const shell = installFakeShell({ [command]: () => 'ok' });
    await call();
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].command).toBe(command);
    expect(shell.calls[0].args).toEqual(args);
    if (args && typeof args === 'object') {
      expect(Object.keys(shell.calls[0].args as object)).toEqual(Object.keys(args));
    }
  });

  it('turns a missing TOTP entry into null and passes other failures on', async () => {
    const shell = installFakeShell({
      get_totp_for_url: (a) => {
        if ((a as { url: string }).url === 'https://none.example') throw new Failure('TOTP_NOT_FOUND', 'none');
        throw new Failure('VAULT_LOCKED', 'locked');
      },
    });
    expect(await api.getTotpForUrl('https://none.example')).toBeNull();
    await expect(api.getTotpForUrl('https://x.example')).rejects.toMatchObject({ code: 'VAULT_LOCKED' });
    expect(shell.calls).toHaveLength(2);
  });

  it('refuses to copy outside the desktop shell without calling anything', async () => {
    await expect(api.copySensitiveText('secret')).rejects.toThrow(/not available/);
  });

  it('builds preview addresses for both origins', () => {
    expect(api.getPreviewStreamUrl('a b/c', 'http:')).toBe('http://vornakite-preview.localhost/media/a%20b%2Fc');
    expect(api.getPreviewStreamUrl('tok', 'vornakite:')).toBe('vornakite-preview://localhost/media/tok');
  });

  it('passes a channel failure on as it came', async () => {
    window.__VORNAKITE__ = { invoke: () => Promise.reject('command not allowed'), listen: () => () => {} };
    await expect(api.getVaultStatus()).rejects.toBe('command not allowed');
  });
});
