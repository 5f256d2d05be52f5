// The pairing dialog's talk with the back end while the camera keeps reading frames: a wallet's
// QR code loops its parts for as long as it is shown, so frames keep coming after the part that
// completed the export, after a refused part and while a new scan is being opened.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getToastState } from '../src/components/notices';
import { resetToastsForTest } from '../src/components/notices/store';
import { LOCALE_STORAGE_KEY, TranslationProvider } from '../src/i18n';
import { CryptoPage } from '../src/pages/crypto/CryptoPage';
import type { QrCameraScannerProps } from '../src/qr';
import { type CommandHandler, deferred, Failure, installFakeShell } from './fakeShell';

// The camera is replaced by a hand the test moves: `frame` hands a read code to the scanner's
// current handler, as the real scanner does from its timer, while the scanner is on the page and
// active.
const camera = vi.hoisted(() => ({
  props: null as { onCode: (text: string) => void; active: boolean } | null,
  frame(text: string) {
    if (this.props?.active) this.props.onCode(text);
  },
}));
// Picture files are read by name: a text is the code found in it, an Error a picture the web view
// cannot decode (a damaged file, or one that only carries a picture's name). Others are read as
// the real reader reads them.
const pictures = vi.hoisted(() => new Map<string, string | Error>());
vi.mock('../src/qr', async (importActual) => {
  const actual = await importActual<typeof import('../src/qr')>();
  const decodeQrFromImageFile = (file: Blob) => {
    const known = pictures.get((file as File).name);
    if (known === undefined) return actual.decodeQrFromImageFile(file);
    return known instanceof Error ? Promise.reject(known) : Promise.resolve(known);
  };
  function FakeScanner(props: QrCameraScannerProps) {
    // Taken while rendering, as the real scanner keeps its latest handler.
    camera.props = props;
    useLayoutEffect(
      () => () => {
        camera.props = null;
      },
      [],
    );
    return <video data-testid="fake-camera" />;
  }
  return { ...actual, QrCameraScanner: FakeScanner, decodeQrFromImageFile };
});

const settle = () => act(async () => {});
const toasts = () => getToastState().toasts.map((t) => [t.variant, t.title]);
const addr = (i: number) => `0x${i.toString(16).padStart(40, 'a')}`;
const PARTS = ['ur:crypto-account/1-3/a', 'ur:crypto-account/2-3/b', 'ur:crypto-account/3-3/c'];
const PREVIEW = {
  deviceId: '01020304',
  deviceName: 'Gadget',
  officiallySupported: false,
  vendor: null,
  needsAcknowledgment: true,
  accounts: [{ label: 'Main', firstAddress: addr(7) }],
  skippedNonEvm: 0,
};

// The answer of the back end's scan to the nth distinct part (1-based) of a three-part export.
const partAnswer = (n: number) => ({
  accepted: true,
  receivedParts: n,
  expectedParts: 3,
  complete: n === 3,
  importPreview: n === 3 ? PREVIEW : null,
});

beforeEach(() => {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  resetToastsForTest();
  camera.props = null;
  pictures.clear();
});

afterEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

// A back end that keeps one scan as the real one does: parts are taken only while a scan is open,
// the completing part closes it, and a cancel drops the scan and the import awaiting confirmation.
function backEnd(extra: Record<string, CommandHandler> = {}) {
  const scan = { open: false, seen: new Set<string>(), pending: false };
  const fake = installFakeShell({
    walletlink_list_accounts: () => [],
    get_wallet_balance_consent: () => false,
    walletlink_scan_start: () => {
      scan.open = true;
      scan.seen.clear();
      scan.pending = false;
    },
    walletlink_scan_cancel: () => {
      scan.open = false;
      scan.pending = false;
    },
    walletlink_scan_part: (args) => {
      if (!scan.open) throw new Failure('VALIDATION_ERROR', 'No scan in progress');
      scan.seen.add((args as { part: string }).part);
      const answer = partAnswer(scan.seen.size);
      if (answer.complete) {
        scan.open = false;
        scan.pending = true;
      }
      return answer;
    },
    walletlink_confirm_import: () => {
      if (!scan.pending) throw new Failure('VALIDATION_ERROR', 'No import awaiting confirmation');
      scan.pending = false;
      return [{ id: 'acc-7', label: 'Main', firstAddress: addr(7), officiallySupported: false, canDerive: true }];
    },
    ...extra,
  });
  return { fake, scan };
}

async function openPairing() {
  render(
    <MemoryRouter>
      <TranslationProvider>
        <CryptoPage available />
      </TranslationProvider>
    </MemoryRouter>,
  );
  await settle();
  fireEvent.click(screen.getByText('Pair hardware wallet'));
  await settle();
  expect(camera.props?.active).toBe(true);
}

async function readFrames(parts: readonly string[]) {
  for (const p of parts) {
    camera.frame(p);
    await settle();
  }
}

const addAccounts = async () => {
  const confirm = screen.getByTestId('pair-confirm');
  fireEvent.click(within(confirm).getByLabelText('I understand the risk and want to use this device anyway.'));
  fireEvent.click(within(confirm).getByText('Add accounts'));
  await settle();
};

describe('pairing while the camera keeps reading', () => {
  it('sends no part after the one that completed the export, even before the confirm step is shown', async () => {
    const completing = deferred<unknown>();
    const { fake, scan } = backEnd();
    const answer = fake.handlers.walletlink_scan_part;
    fake.handlers.walletlink_scan_part = async (args) => {
      const value = await answer(args);
      if ((value as { complete: boolean }).complete) await completing.promise;
      return value;
    };
    await openPairing();
    await readFrames(PARTS);
    expect(fake.callsOf('walletlink_scan_part')).toHaveLength(3);

    // The completing answer arrives and the camera reads the looping code again at every turn
    // of the page's promise queue: the dialog's next step is only drawn in a later task, so
    // every one of these frames comes before it. Outside `act`, as the page lives: React then
    // draws when it gets round to it.
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    completing.resolve(undefined);
    for (let turn = 0; turn < 200; turn++) {
      camera.frame(PARTS[turn % 3]);
      await Promise.resolve();
    }
    expect(screen.queryByTestId('pair-confirm')).toBeNull();
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    await settle();

    expect(fake.callsOf('walletlink_scan_part')).toHaveLength(3);
    expect(fake.callsOf('walletlink_scan_cancel')).toEqual([]);
    expect(scan.pending).toBe(true);
    expect(camera.props).toBeNull();
    await addAccounts();
    expect(fake.callsOf('walletlink_confirm_import')).toEqual([{ acknowledged: true }]);
    expect(toasts()).toContainEqual(['success', 'Accounts added (1)']);
  });

  it.each([
    ['a failed confirmation', 'confirm'],
    ['a refused part and "Try again"', 'refused'],
  ] as const)('after %s, opens a new scan and sends frames only once it is open', async (_what, how) => {
    const opening = deferred<null>();
    const { fake, scan } = backEnd();
    await openPairing();
    if (how === 'confirm') {
      await readFrames(PARTS);
      // The import is gone on the back end (another window cancelled it, say).
      scan.pending = false;
    } else {
      const take = fake.handlers.walletlink_scan_part;
      fake.handlers.walletlink_scan_part = () => Promise.reject(new Failure('VALIDATION_ERROR', 'Scanned code is too large'));
      await readFrames(['x'.repeat(5000)]);
      expect(screen.getByTestId('scan-error')).toBeTruthy();
      fake.handlers.walletlink_scan_part = take;
    }
    const start = fake.handlers.walletlink_scan_start;
    fake.handlers.walletlink_scan_start = async (args) => {
      await opening.promise;
      return start(args);
    };
    const sentBefore = fake.callsOf('walletlink_scan_part').length;

    if (how === 'confirm') {
      await addAccounts();
      expect(toasts()).toContainEqual(['destructive', 'Could not add the accounts']);
      // No confirm step that could only fail again.
      expect(screen.queryByTestId('pair-confirm')).toBeNull();
    } else {
      fireEvent.click(screen.getByText('Try again'));
      await settle();
    }
    expect(fake.callsOf('walletlink_scan_start')).toHaveLength(2);
    camera.frame(PARTS[0]);
    await settle();
    expect(fake.callsOf('walletlink_scan_part')).toHaveLength(sentBefore);

    await act(async () => opening.resolve(null));
    expect(screen.getByTestId('pair-scan')).toBeTruthy();
    expect(screen.queryByTestId('scan-error')).toBeNull();
    expect(screen.getByTestId('scan-progress').textContent).toBe('Waiting for QR code …');
    await readFrames(PARTS);
    expect(fake.callsOf('walletlink_scan_part')).toHaveLength(sentBefore + 3);
    expect(fake.callsOf('walletlink_scan_cancel')).toHaveLength(how === 'refused' ? 1 : 0);
    await addAccounts();
    expect(toasts()).toContainEqual(['success', 'Accounts added (1)']);
  });

  it('closes with its message when the new scan cannot be opened after a failed confirmation', async () => {
    const { fake, scan } = backEnd();
    await openPairing();
    await readFrames(PARTS);
    scan.pending = false;
    fake.handlers.walletlink_scan_start = () => Promise.reject(new Failure('VALIDATION_ERROR', 'Operation unavailable.'));
    await addAccounts();
    // Newest first.
    expect(toasts()).toEqual([
      ['destructive', 'Could not start the camera scan'],
      ['destructive', 'Could not add the accounts'],
    ]);
    expect(screen.queryByTestId('pair-confirm')).toBeNull();
    expect(screen.queryByTestId('pair-scan')).toBeNull();
  });
});

describe('pairing from picture files', () => {
  const choose = async (...names: string[]) => {
    const input = within(screen.getByTestId('pair-scan')).getByLabelText<HTMLInputElement>('Import a photo of the QR code', { selector: 'input' });
    fireEvent.change(input, { target: { files: names.map((n) => new File(['x'], n, { type: 'image/png' })) } });
    await settle();
  };

  it('reads the codes of the pictures it can decode and passes over one it cannot', async () => {
    const { fake } = backEnd();
    await openPairing();
    pictures.set('damaged.png', new Error('image decode failed'));
    pictures.set('part1.png', PARTS[0]);
    await choose('damaged.png', 'part1.png');
    expect(fake.calls.filter((c) => c.command === 'walletlink_scan_part').map((c) => c.args)).toEqual([{ part: PARTS[0] }]);
    expect(toasts()).toEqual([['default', 'Parts accepted — more parts of the QR code are still needed.']]);
  });

  it('says no code was found when no chosen picture can be decoded', async () => {
    const { fake } = backEnd();
    await openPairing();
    pictures.set('damaged.png', new Error('image decode failed'));
    await choose('damaged.png');
    expect(fake.calls.some((c) => c.command === 'walletlink_scan_part')).toBe(false);
    expect(toasts()).toEqual([['destructive', 'No QR code was found in that image.']]);
  });
});
