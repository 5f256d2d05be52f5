// Stand-ins for the camera scanner and picture decoding that the vault pages provide. They keep the
// shape the crypto page uses so that the real pieces take their place without other changes.

export interface QrCameraScannerSlotProps {
  active: boolean;
  onCode: (text: string) => void;
  onError: (kind: 'denied' | 'unavailable') => void;
}

/** Until the camera scanner lands: no camera; the photo and paste paths remain. */
export function QrCameraScannerSlot(_props: QrCameraScannerSlotProps) {
  return null;
}

/** Until picture decoding lands: no picture yields a code. */
export async function decodeQrPicturesSlot(_files: readonly File[]): Promise<string[]> {
  return [];
}
