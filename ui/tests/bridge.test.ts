import { describe, expect, it, vi } from 'vitest';
import { appVersion, invoke, isDesktopShell, listen, openDialog, saveDialog, setFullscreen } from '../src/bridge';
import { installFakeShell } from './fakeShell';

describe('shell bridge', () => {
  it('knows whether it runs inside the desktop shell', () => {
    expect(isDesktopShell()).toBe(false);
    installFakeShell();
    expect(isDesktopShell()).toBe(true);
  });

  it('fails every call outside the shell instead of hanging', async () => {
    await expect(invoke('get_vault_status')).rejects.toThrow(/not available/);
    await expect(listen('app-locked', () => {})).rejects.toThrow(/not available/);
  });

  it('passes shell operations under their names and normalises dialog answers', async () => {
    const shell = installFakeShell();
    const answers: unknown[] = [['/a', '/b'], [], '/one', 42, null];
    const original = window.__VORNAKITE__!.invoke.bind(window.__VORNAKITE__);
    window.__VORNAKITE__ = {
      ...window.__VORNAKITE__!,
      invoke: (command: string, args?: unknown) =>
        command.endsWith('_dialog') ? original(command, args).then(() => answers.shift()) : original(command, args),
    };
    expect(await openDialog({ multiple: true })).toEqual(['/a', '/b']);
    expect(await openDialog({ multiple: true })).toBeNull();
    expect(await openDialog({ directory: true })).toBe('/one');
    expect(await openDialog()).toBeNull();
    expect(await saveDialog({ defaultPath: 'x.vornakite-backup' })).toBeNull();
    await setFullscreen(true);
    expect(await appVersion()).toBe('1.9.3');
    expect(shell.shellOps.map((o) => o.op)).toEqual([
      'open_dialog', 'open_dialog', 'open_dialog', 'open_dialog', 'save_dialog', 'set_fullscreen', 'app_version',
    ]);
    expect(shell.shellOps[5].args).toEqual({ fullscreen: true });
  });

  it('hands listeners the payload and ends the subscription once', async () => {
    const shell = installFakeShell();
    const seen = vi.fn();
    const stop = await listen('login-stego-creation-phase', seen);
    shell.emit('login-stego-creation-phase', 'chip');
    stop();
    stop();
    shell.emit('login-stego-creation-phase', 'embed');
    expect(seen.mock.calls).toEqual([['chip']]);
    expect(shell.listening('login-stego-creation-phase')).toBe(0);
  });
});
