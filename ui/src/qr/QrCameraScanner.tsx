import { type CSSProperties, useLayoutEffect, useRef } from 'react';
import { decodeFrame, type ReadingMode } from './frame';

export type CameraError = 'unavailable' | 'denied';

export interface QrCameraScannerProps {
  active: boolean;
  onCode: (text: string) => void;
  onError?: (error: CameraError) => void;
  style?: CSSProperties;
}

/**
 * The pause after one checked frame before the next is taken. It is counted from the end of the
 * previous check, so a slow machine checks fewer frames rather than queueing them, and the page
 * keeps time for clicks and for drawing the camera picture.
 */
export const FRAME_INTERVAL_MS = 80;

interface BarcodeDetectorLike {
  detect(source: CanvasImageSource): Promise<{ rawValue: string }[]>;
}
type DetectorClass = {
  new (options: { formats: string[] }): BarcodeDetectorLike;
  getSupportedFormats?: () => Promise<string[]>;
};

function nativeDetector(): BarcodeDetectorLike | null {
  const cls = (globalThis as { BarcodeDetector?: DetectorClass }).BarcodeDetector;
  if (!cls) return null;
  try {
    return new cls({ formats: ['qr_code'] });
  } catch {
    return null;
  }
}

/** The camera, read for QR codes while active. */
export function QrCameraScanner({ active, onCode, onError, style }: QrCameraScannerProps) {
  const video = useRef<HTMLVideoElement>(null);
  const handlers = useRef({ onCode, onError });
  handlers.current = { onCode, onError };

  // A layout effect: its clean-up runs in the commit that takes the scanner away, before the
  // element leaves the page and so before the engine pauses the removed element on its own.
  useLayoutEffect(() => {
    if (!active) return;
    // The element is kept here: on unmount the ref is emptied before an effect's clean-up runs,
    // and the clean-up must still let go of the element's stream.
    const el = video.current;
    let stopped = false;
    let stream: MediaStream | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let mode: ReadingMode = 'crop';
    let detector = nativeDetector();
    const canvas = document.createElement('canvas');

    const release = (s: MediaStream | null) => {
      for (const track of s?.getTracks() ?? []) track.stop();
    };

    // One frame is checked at a time; the next check is planned only once this one has finished.
    const check = async () => {
      timer = undefined;
      if (stopped || !el) return;
      if (el.readyState >= 2 && el.videoWidth > 0) {
        if (detector) {
          const d = detector;
          try {
            const found = await d.detect(el);
            for (const f of found) if (!stopped && f.rawValue) handlers.current.onCode(f.rawValue);
          } catch {
            if (detector === d) detector = null;
          }
          if (stopped) return;
        }
        let text: string | null = null;
        try {
          text = decodeFrame(el, el.videoWidth, el.videoHeight, mode, 800, canvas);
        } catch {
          // a frame that cannot be drawn (the stream is changing); the next one is tried
        }
        mode = mode === 'crop' ? 'full' : 'crop';
        if (text !== null && !stopped) handlers.current.onCode(text);
      }
      if (!stopped) timer = setTimeout(() => void check(), FRAME_INTERVAL_MS);
    };

    const media = navigator.mediaDevices;
    if (!media?.getUserMedia) {
      handlers.current.onError?.('unavailable');
      return;
    }
    media
      .getUserMedia({ video: { width: { ideal: 1920 }, height: { ideal: 1080 } }, audio: false })
      .then((s) => {
        if (stopped) {
          release(s);
          return;
        }
        stream = s;
        if (el) {
          el.srcObject = s;
          el.muted = true;
          el.playsInline = true;
          try {
            Promise.resolve(el.play()).catch(() => undefined);
          } catch {
            // playback starts with the next frame of data
          }
        }
        timer = setTimeout(() => void check(), FRAME_INTERVAL_MS);
      })
      .catch(() => {
        if (!stopped) handlers.current.onError?.('denied');
      });

    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      // The element lets go of the stream before its tracks stop: the web engine can hang for
      // good when a track ends under a video element that is still playing it.
      if (el) el.srcObject = null;
      release(stream);
    };
  }, [active]);

  return <video ref={video} muted playsInline style={style} />;
}
