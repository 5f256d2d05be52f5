import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetCachedReads } from '../src/api';
import { Icon } from '../src/components/Icon';
import { Modal, ModalButton } from '../src/components/Modal';
import { getToastState, toast, ToasterProvider } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { runLastAutomaticBackup } from '../src/frame/backup';
import { TranslationProvider } from '../src/i18n';
import { deferred, Failure, installFakeShell } from './fakeShell';

beforeEach(() => {
  vi.useFakeTimers();
  resetToastsForTest();
  forgetCachedReads(true);
});
afterEach(() => {
  resetToastsForTest();
  vi.useRealTimers();
});

const titles = () => getToastState().toasts.map((t) => t.title);
const openTitles = () => getToastState().toasts.filter((t) => t.open).map((t) => t.title);

describe('notice store', () => {
  it('keeps the three newest, dropping the oldest at once', () => {
    toast('one');
    toast.success('two');
    toast.error('three');
    toast.warning('four');
    expect(titles()).toEqual(['four', 'three', 'two']);
    expect(getToastState().toasts.map((t) => t.variant)).toEqual(['warning', 'destructive', 'success']);
  });

  it('closes after 4000 ms by default and removes 400 ms later', () => {
    toast.info('hello');
    vi.advanceTimersByTime(3999);
    expect(openTitles()).toEqual(['hello']);
    vi.advanceTimersByTime(1);
    expect(openTitles()).toEqual([]);
    expect(titles()).toEqual(['hello']);
    vi.advanceTimersByTime(400);
    expect(titles()).toEqual([]);
  });

  it.each<[string, Parameters<typeof toast>[1]]>([
    ['a confirm label', { confirmLabel: 'OK', duration: 1000 }],
    ['a zero duration', { duration: 0 }],
    ['a negative duration', { duration: -5 }],
    ['a duration longer than any timer can wait', { duration: 30 * 24 * 60 * 60 * 1000 }],
  ])('stays until closed with %s', (_label, options) => {
    const handle = toast.error('sticky', options);
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(openTitles()).toEqual(['sticky']);
    handle.dismiss();
    vi.advanceTimersByTime(400);
    expect(titles()).toEqual([]);
  });

  it('removes a notice once, 400 ms after the first of two dismissals', () => {
    const a = toast('a');
    toast('b');
    a.dismiss();
    vi.advanceTimersByTime(300);
    a.dismiss();
    vi.advanceTimersByTime(100);
    expect(titles()).toEqual(['b']);
    vi.advanceTimersByTime(1000);
    expect(titles()).toEqual(['b']);
  });

  it('shows only the new notice 400 ms after dismissAll', () => {
    toast('old 1');
    toast('old 2');
    toast.dismissAll();
    toast('new');
    vi.advanceTimersByTime(400);
    expect(titles()).toEqual(['new']);
    expect(openTitles()).toEqual(['new']);
  });

  it('updates fields of one notice and converts titles to text', () => {
    const handle = toast(42);
    handle.update({ description: 'more' });
    expect(getToastState().toasts[0]).toMatchObject({ title: '42', description: 'more', id: handle.id });
  });

  it('renders in the host and closes through the confirm button', () => {
    render(<ToasterProvider />);
    act(() => {
      toast.error('Failed', { description: 'Details', confirmLabel: 'Understood' });
    });
    expect(screen.getByText('Failed')).toBeTruthy();
    expect(screen.getByText('Details')).toBeTruthy();
    expect(screen.getByRole('region').getAttribute('aria-label')).toBe('Notifications (F8)');
    fireEvent.click(screen.getByText('Understood'));
    expect(openTitles()).toEqual([]);
  });

  it.each([
    ['its own icon in place of the variant icon', <Icon name="shieldAlert" color="rose" size={16} />, ['vk-icon--rose']],
    ['the variant icon without one of its own', undefined, ['vk-icon--amber']],
  ])('shows %s, once', (_what, icon, colours) => {
    const { container } = render(<ToasterProvider />);
    act(() => {
      toast.warning('Careful', { icon });
    });
    const notice = container.ownerDocument.querySelector('.vk-toast')!;
    const shown = [...notice.querySelectorAll('svg.vk-icon')].filter((svg) => !svg.closest('.vk-toast-close'));
    expect(shown.map((svg) => [...svg.classList].find((c) => c.startsWith('vk-icon--')))).toEqual(colours);
    expect(screen.getByText('Careful')).toBeTruthy();
  });
});

describe('dialog shell', () => {
  it('holds the page still by a style-sheet class, without a style element of its own', () => {
    const styles = () => document.querySelectorAll('style').length;
    const before = styles();
    const view = render(
      <TranslationProvider>
        <Modal open icon="info" title="First">a</Modal>
        <Modal open icon="info" title="Second">b</Modal>
      </TranslationProvider>,
    );
    expect(document.body.classList.contains('vk-scroll-locked')).toBe(true);
    expect(styles()).toBe(before);
    // Closing one of two keeps the lock; closing both lifts it.
    view.rerender(
      <TranslationProvider>
        <Modal open icon="info" title="First">a</Modal>
        <Modal open={false} icon="info" title="Second">b</Modal>
      </TranslationProvider>,
    );
    expect(document.body.classList.contains('vk-scroll-locked')).toBe(true);
    view.unmount();
    expect(document.body.classList.contains('vk-scroll-locked')).toBe(false);
  });

  function renderModal(props: Partial<Parameters<typeof Modal>[0]>) {
    const onClose = vi.fn();
    render(
      <TranslationProvider>
        <Modal open icon="trash" title="Delete?" onClose={onClose} footer={<ModalButton primary danger onClick={() => {}}>Go</ModalButton>} {...props}>
          <p>Body text</p>
        </Modal>
      </TranslationProvider>,
    );
    return onClose;
  }

  it.each([
    [true, 1],
    [false, 0],
  ])('with dismissable %s a backdrop click closes it %i times; clicks in the card and Escape never do', (dismissable, expected) => {
    const onClose = renderModal({ dismissable });
    fireEvent.click(screen.getByText('Body text'));
    fireEvent.keyDown(screen.getByText('Body text'), { key: 'Escape' });
    fireEvent.click(screen.getByTestId('vk-modal-backdrop'));
    expect(onClose).toHaveBeenCalledTimes(expected);
    expect(screen.getByText('Body text')).toBeTruthy();
  });

  it('stays open when a press starts in the card and is released over the backdrop', () => {
    const onClose = renderModal({ dismissable: true });
    const backdrop = screen.getByTestId('vk-modal-backdrop');
    fireEvent.mouseDown(screen.getByText('Body text'));
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    // A press in the card released outside the window brings no click; the next real backdrop
    // click still closes.
    fireEvent.mouseDown(screen.getByText('Body text'));
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('has a close button only when onClose is given', () => {
    render(
      <TranslationProvider>
        <Modal open icon="info" title="No close">x</Modal>
      </TranslationProvider>,
    );
    expect(screen.queryByLabelText('Close')).toBeNull();
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('shows nothing while closed', () => {
    renderModal({ open: false });
    expect(screen.queryByText('Body text')).toBeNull();
  });

  it('ignores clicks on a disabled button', () => {
    const onClick = vi.fn();
    render(<ModalButton disabled onClick={onClick}>No</ModalButton>);
    fireEvent.click(screen.getByText('No'));
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe('last automatic backup', () => {
  it('runs status, health and refresh in turn when there are changes', async () => {
    const shell = installFakeShell({
      backup_status: () => ({ changesSinceBackup: 2 }),
      automatic_backup_health: () => ({ enabled: true }),
      refresh_automatic_backup: () => true,
    });
    await runLastAutomaticBackup(3000);
    expect(shell.calls.map((c) => c.command)).toEqual(['backup_status', 'automatic_backup_health', 'refresh_automatic_backup']);
    expect(shell.calls[2].args).toEqual({});
  });

  it.each([
    ['no changes', { changesSinceBackup: 0 }, { enabled: true }, ['backup_status']],
    ['backups disabled', { changesSinceBackup: 5 }, { enabled: false }, ['backup_status', 'automatic_backup_health']],
  ])('stops early with %s', async (_label, status, health, expected) => {
    const shell = installFakeShell({
      backup_status: () => status,
      automatic_backup_health: () => health,
      refresh_automatic_backup: () => true,
    });
    await runLastAutomaticBackup(3000);
    expect(shell.calls.map((c) => c.command)).toEqual(expected);
  });

  it.each([0, -1, Number.NaN])('returns at once with limit %s while the backup still starts', async (limit) => {
    const status = deferred();
    const shell = installFakeShell({ backup_status: () => status.promise });
    const done = vi.fn();
    void runLastAutomaticBackup(limit).then(done);
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toHaveBeenCalled();
    expect(shell.callsOf('backup_status')).toHaveLength(1);
  });

  it('gives up waiting at the limit and swallows failures', async () => {
    const slow = deferred();
    installFakeShell({ backup_status: () => slow.promise });
    const done = vi.fn();
    void runLastAutomaticBackup(4000).then(done);
    await vi.advanceTimersByTimeAsync(3999);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toHaveBeenCalled();

    installFakeShell({ backup_status: () => { throw new Failure('VAULT_LOCKED', 'locked'); } });
    await expect(runLastAutomaticBackup(3000)).resolves.toBeUndefined();
  });
});
