import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { QrCameraScanner } from '../src/qr';
import { deferred } from './fakeShell';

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
