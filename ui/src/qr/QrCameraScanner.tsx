import { type CSSProperties, useEffect, useRef } from 'react';
import { decodeFrame, type ReadingMode } from './frame';

export type CameraError = 'unavailable' | 'denied';

export interface QrCameraScannerProps {
  active: boolean;
  onCode: (text: string) => void;
  onError?: (error: CameraError) => void;
  style?: CSSProperties;
}

/** The wait between two checked frames. */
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

  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let stream: MediaStream | null = null;
    let frame = 0;
    let last = 0;
    let mode: ReadingMode = 'crop';
    let detector = nativeDetector();
    let detecting = false;
    const canvas = document.createElement('canvas');

    const release = (s: MediaStream | null) => {
      for (const track of s?.getTracks() ?? []) track.stop();
    };

    const tick = (now: number) => {
      if (stopped) return;
      frame = requestAnimationFrame(tick);
      const el = video.current;
      if (!el || el.readyState < 2 || now - last < FRAME_INTERVAL_MS) return;
      last = now;
      if (detector && !detecting) {
        detecting = true;
        const d = detector;
        d.detect(el)
          .then((found) => {
            for (const f of found) if (!stopped && f.rawValue) handlers.current.onCode(f.rawValue);
          })
          .catch(() => {
            if (detector === d) detector = null;
          })
          .finally(() => {
            detecting = false;
          });
      }
      const text = decodeFrame(el, el.videoWidth, el.videoHeight, mode, 800, canvas);
      mode = mode === 'crop' ? 'full' : 'crop';
      if (text !== null) handlers.current.onCode(text);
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
        const el = video.current;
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
        frame = requestAnimationFrame(tick);
      })
      .catch(() => {
        if (!stopped) handlers.current.onError?.('denied');
      });

    return () => {
      stopped = true;
      cancelAnimationFrame(frame);
      const el = video.current;
      if (el) el.srcObject = null;
      release(stream);
    };
  }, [active]);

  return <video ref={video} muted playsInline style={style} />;
}
