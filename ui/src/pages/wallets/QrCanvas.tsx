import { useEffect, useRef } from 'react';
import QRCode from 'qrcode';

/** A QR code drawn into a canvas (no image address, so the content policy needs nothing extra). */
export function QrCanvas({ text, size = 240 }: { text: string; size?: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    QRCode.toCanvas(ref.current, text, { width: size, errorCorrectionLevel: 'M', margin: 2 }).catch(() => {});
  }, [text, size]);
  return <canvas ref={ref} className="vk-qr" width={size} height={size} data-qr-text={import.meta.env.MODE === 'test' ? text : undefined} />;
}
