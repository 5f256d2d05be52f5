// Renders every interface library the way the pages use them, for the end-to-end run that loads
// this page under the window's real content security policy and reports what the policy blocked.
import { createRoot } from 'react-dom/client';
import jsQR from 'jsqr';
import QRCode from 'qrcode';
import '../../src/styles/app.css';
import '@fontsource-variable/inter';
import { Icon, IconGradients } from '../../src/components/Icon';
import { Markdown } from '../../src/components/Markdown';
import { Modal, ModalButton } from '../../src/components/Modal';
import { toast, ToasterProvider } from '../../src/components/notices';
import { TranslationProvider } from '../../src/i18n';

declare global {
  interface Window {
    __probe?: Record<string, unknown>;
  }
}

async function qrRoundTrip(): Promise<Record<string, unknown>> {
  const svg = await QRCode.toString('VK-PROBE-1', { type: 'svg', margin: 1 });
  const img = new Image();
  const svgLoaded = await new Promise<boolean>((resolve) => {
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = `data:image/svg+xml;base64,${btoa(svg)}`;
  });
  const canvas = document.createElement('canvas');
  await QRCode.toCanvas(canvas, 'VK-PROBE-2', { margin: 2, scale: 6 });
  const ctx = canvas.getContext('2d')!;
  const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const decoded = jsQR(pixels.data, pixels.width, pixels.height)?.data ?? null;
  return { svgLoaded, decoded };
}

function Probe() {
  return (
    <TranslationProvider>
      <IconGradients />
      <Icon name="lock" title="probe icon" />
      <Markdown text={'| a | b |\n|---|---|\n| 1 | 2 |\n\n<b>raw</b> [web](https://example.org)'} />
      <Modal open icon="info" title="Probe dialog" onClose={() => {}} footer={<ModalButton primary>OK</ModalButton>}>
        <p>dialog body</p>
      </Modal>
    </TranslationProvider>
  );
}

createRoot(document.getElementById('root')!).render(
  <>
    <Probe />
    <ToasterProvider />
  </>,
);

void (async () => {
  // The notice stays until closed: a loaded machine may take longer than a notice's few seconds
  // to reach the readings below.
  toast.success('probe notice', { description: 'shown', duration: Infinity });
  const qr = await qrRoundTrip();
  await new Promise((r) => setTimeout(r, 300));
  await document.fonts.ready;
  const iconSvg = document.querySelector('svg[data-glyph="lock"]');
  window.__probe = {
    ...qr,
    table: document.querySelector('.vk-markdown table') !== null,
    rawShownAsText: document.querySelector('.vk-markdown b') === null && document.body.textContent.includes('<b>raw</b>'),
    dialog: document.querySelector('[role="dialog"]')?.textContent?.includes('dialog body') ?? false,
    notice: document.body.textContent.includes('probe notice'),
    iconStroke: iconSvg ? getComputedStyle(iconSvg).stroke : null,
    cardRadius: getComputedStyle(document.querySelector('.vk-modal-card')!).borderRadius,
    fontLoaded: document.fonts.check('14px "Inter Variable"'),
  };
})();
