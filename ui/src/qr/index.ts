export { decodeQrFromImageFile, decodeFrame, frameRegion, pictureAttempts, type ReadingMode } from './frame';
export { QrCameraScanner, type CameraError, type QrCameraScannerProps } from './QrCameraScanner';
