import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QrCameraScanner } from '../src/qr';
import { FRAME_INTERVAL_MS } from '../src/qr/QrCameraScanner';
import { deferred } from './fakeShell';

// The reader itself is replaced: these tests are about when frames are read, not how.
const decodeFrame = vi.hoisted(() => vi.fn((..._args: unknown[]): string | null => null));
vi.mock('../src/qr/frame', async (importActual) => ({ ...(await importActual<typeof import('../src/qr/frame')>()), decodeFrame }));

function fakeStream() {
  const track = { stop: vi.fn() };
  return { stream: { getTracks: () => [track] } as unknown as MediaStream, track };
}

describe('QR camera scanner', () => {
  const original = Object.getOwnPropertyDescriptor(navigator, 'mediaDevices');
  afterEach(() => {
    if (original) Object.defineProperty(navigator, 'mediaDevices', original);
    else delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });

  it('reports a web view without camera access as unavailable', () => {
    Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
    const onError = vi.fn();
    render(<QrCameraScanner active onCode={() => undefined} onError={onError} />);
    expect(onError).toHaveBeenCalledWith('unavailable');
  });

  it('reports a refusal as denied', async () => {
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: () => Promise.reject(new Error('NotAllowed')) }, configurable: true });
    const onError = vi.fn();
    render(<QrCameraScanner active onCode={() => undefined} onError={onError} />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(onError).toHaveBeenCalledWith('denied');
  });

  it('releases a camera granted after the scanner was turned off, and asks for 1920 × 1080 without sound', async () => {
    const grant = deferred<MediaStream>();
    const getUserMedia = vi.fn(() => grant.promise);
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
    const { rerender } = render(<QrCameraScanner active onCode={() => undefined} />);
    expect(getUserMedia).toHaveBeenCalledWith({ video: { width: { ideal: 1920 }, height: { ideal: 1080 } }, audio: false });
    rerender(<QrCameraScanner active={false} onCode={() => undefined} />);
    const { stream, track } = fakeStream();
    await act(async () => {
      grant.resolve(stream);
      await grant.promise;
    });
    expect(track.stop).toHaveBeenCalled();
  });

  it('stops the camera when turned off', async () => {
    const { stream, track } = fakeStream();
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: () => Promise.resolve(stream) }, configurable: true });
    const { rerender } = render(<QrCameraScanner active onCode={() => undefined} />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(track.stop).not.toHaveBeenCalled();
    rerender(<QrCameraScanner active={false} onCode={() => undefined} />);
    expect(track.stop).toHaveBeenCalled();
  });
});

// A camera whose picture is there (jsdom never has one): the element reports a current frame.
function withLivePicture() {
  const media = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'readyState');
  const width = Object.getOwnPropertyDescriptor(HTMLVideoElement.prototype, 'videoWidth');
  const height = Object.getOwnPropertyDescriptor(HTMLVideoElement.prototype, 'videoHeight');
  let ready = 4;
  Object.defineProperty(HTMLMediaElement.prototype, 'readyState', { get: () => ready, configurable: true });
  Object.defineProperty(HTMLVideoElement.prototype, 'videoWidth', { get: () => 1920, configurable: true });
  Object.defineProperty(HTMLVideoElement.prototype, 'videoHeight', { get: () => 1080, configurable: true });
  return {
    setReady: (value: number) => {
      ready = value;
    },
    restore: () => {
      for (const [proto, name, d] of [
        [HTMLMediaElement.prototype, 'readyState', media],
        [HTMLVideoElement.prototype, 'videoWidth', width],
        [HTMLVideoElement.prototype, 'videoHeight', height],
      ] as const) {
        if (d) Object.defineProperty(proto, name, d);
        else delete (proto as unknown as Record<string, unknown>)[name];
      }
    },
  };
}

type Detect = (source: unknown) => Promise<{ rawValue: string }[]>;

describe('QR camera scanner schedule', () => {
  const original = Object.getOwnPropertyDescriptor(navigator, 'mediaDevices');
  let picture: ReturnType<typeof withLivePicture>;

  beforeEach(() => {
    vi.useFakeTimers();
    decodeFrame.mockReset();
    decodeFrame.mockReturnValue(null);
    picture = withLivePicture();
  });
  afterEach(() => {
    vi.useRealTimers();
    picture.restore();
    delete (globalThis as { BarcodeDetector?: unknown }).BarcodeDetector;
    if (original) Object.defineProperty(navigator, 'mediaDevices', original);
    else delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });

  // Renders an active scanner on a granted camera; the native detector only when given.
  async function scanning(onCode: (text: string) => void = () => undefined, detect?: Detect) {
    if (detect) {
      (globalThis as { BarcodeDetector?: unknown }).BarcodeDetector = class {
        detect = detect;
      };
    }
    const { stream, track } = fakeStream();
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: () => Promise.resolve(stream) }, configurable: true });
    const view = render(<QrCameraScanner active onCode={onCode} />);
    await act(async () => {
      await Promise.resolve();
    });
    return { ...view, stream, track, video: view.container.querySelector('video') as HTMLVideoElement };
  }
  const wait = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it('checks at most one frame per pause, the square middle and the whole frame in turn', async () => {
    await scanning();
    expect(decodeFrame).not.toHaveBeenCalled();
    await wait(FRAME_INTERVAL_MS);
    expect(decodeFrame).toHaveBeenCalledTimes(1);
    await wait(FRAME_INTERVAL_MS - 1);
    expect(decodeFrame).toHaveBeenCalledTimes(1);
    await wait(1);
    expect(decodeFrame).toHaveBeenCalledTimes(2);
    // A second's worth: never more than one check per pause.
    await wait(1000);
    expect(decodeFrame.mock.calls.length).toBeLessThanOrEqual(2 + Math.ceil(1000 / FRAME_INTERVAL_MS));
    // Reading alternates between the square middle and the whole frame of the element.
    const modes = decodeFrame.mock.calls.slice(0, 4).map((c) => c[3]);
    expect(modes).toEqual(['crop', 'full', 'crop', 'full']);
    expect(decodeFrame.mock.calls[0].slice(1, 3)).toEqual([1920, 1080]);
  });

  it('plans no next check while the native detector is still at work on the last frame', async () => {
    const pending = deferred<{ rawValue: string }[]>();
    const detect = vi.fn<Detect>(() => pending.promise);
    const onCode = vi.fn();
    await scanning(onCode, detect);
    await wait(FRAME_INTERVAL_MS * 20);
    expect(detect).toHaveBeenCalledTimes(1);
    expect(decodeFrame).not.toHaveBeenCalled();
    await act(async () => {
      pending.resolve([{ rawValue: 'wallet:part-1' }]);
      await pending.promise;
    });
    expect(onCode).toHaveBeenCalledWith('wallet:part-1');
    expect(decodeFrame).toHaveBeenCalledTimes(1);
    await wait(FRAME_INTERVAL_MS - 1);
    expect(detect).toHaveBeenCalledTimes(1);
    await wait(1);
    expect(detect).toHaveBeenCalledTimes(2);
  });

  it('drops a native detector that fails and goes on with its own reader', async () => {
    const detect = vi.fn<Detect>(() => Promise.reject(new Error('not supported')));
    decodeFrame.mockReturnValueOnce(null).mockReturnValueOnce('otpauth://totp/x?secret=AB');
    const onCode = vi.fn();
    await scanning(onCode, detect);
    await wait(FRAME_INTERVAL_MS * 3);
    expect(detect).toHaveBeenCalledTimes(1);
    expect(decodeFrame.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(onCode).toHaveBeenCalledWith('otpauth://totp/x?secret=AB');
  });

  it('goes on after a frame that could not be read', async () => {
    decodeFrame
      .mockImplementationOnce(() => {
        throw new DOMException('the frame is gone', 'InvalidStateError');
      })
      .mockReturnValueOnce('wallet:part-2');
    const onCode = vi.fn();
    await scanning(onCode);
    await wait(FRAME_INTERVAL_MS * 2);
    expect(decodeFrame).toHaveBeenCalledTimes(2);
    expect(onCode).toHaveBeenCalledWith('wallet:part-2');
  });

  it('reads nothing before the camera has a picture and starts once it has one', async () => {
    picture.setReady(1);
    await scanning();
    await wait(FRAME_INTERVAL_MS * 5);
    expect(decodeFrame).not.toHaveBeenCalled();
    picture.setReady(2);
    await wait(FRAME_INTERVAL_MS);
    expect(decodeFrame).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['removed from the page', 'unmount'],
    ['turned off', 'inactive'],
  ] as const)('when %s, stops checking and the element lets go of the stream before its track stops', async (_what, how) => {
    const { video, stream, track, unmount, rerender } = await scanning();
    expect(video.srcObject).toBe(stream);
    let heldAtStop: unknown = 'not stopped';
    track.stop.mockImplementation(() => {
      heldAtStop = video.srcObject;
    });
    await wait(FRAME_INTERVAL_MS);
    const checked = decodeFrame.mock.calls.length;
    if (how === 'unmount') unmount();
    else rerender(<QrCameraScanner active={false} onCode={() => undefined} />);
    expect(track.stop).toHaveBeenCalledTimes(1);
    expect(heldAtStop).toBeNull();
    expect(video.srcObject).toBeNull();
    await wait(FRAME_INTERVAL_MS * 10);
    expect(decodeFrame).toHaveBeenCalledTimes(checked);
  });
});
