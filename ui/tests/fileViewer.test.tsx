import { fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TranslationProvider } from '../src/i18n';
import { FileViewerPage } from '../src/pages/tresore/FileViewerPage';
import { clockText, viewerKind } from '../src/pages/tresore/viewerLogic';
import { PREVIEWABLE_EXTENSIONS } from '../src/pages/tresore/fileKinds';
import { type CommandHandler, installFakeShell } from './fakeShell';
import { advance, freshPageState, toastTitles } from './pageRig';

beforeEach(freshPageState);
afterEach(() => vi.useRealTimers());

function mount(path: string, handlers: Record<string, CommandHandler>, locale = 'en') {
  const fake = installFakeShell({ get_locale_pref: () => locale, close_preview: () => null, ...handlers });
  const view = render(
    <MemoryRouter initialEntries={[`/dashboard/tresore/preview?path=${encodeURIComponent(path)}&dir=%2F`]}>
      <TranslationProvider>
        <Routes>
          <Route path="/dashboard/tresore/preview" element={<FileViewerPage />} />
          <Route path="/dashboard/tresore" element={<p>browser</p>} />
        </Routes>
      </TranslationProvider>
    </MemoryRouter>,
  );
  return { fake, view };
}

describe('viewer kinds', () => {
  it('has a kind other than unknown for exactly the previewable extensions', () => {
    for (const ext of PREVIEWABLE_EXTENSIONS) expect(viewerKind(`a.${ext}`)).not.toBe('unknown');
    expect(viewerKind('a.aac')).toBe('unknown');
    expect(viewerKind('a.tar.gz')).toBe('unknown');
    expect(clockText(65.9)).toBe('1:05');
  });
});

describe('file viewer', () => {
  it('edits and saves a text file, and releases the tokens when left', async () => {
    const { fake, view } = mount('/notes/a.txt', {
      open_preview: () => ({ token: 't1', fullToken: 't2', previewMode: 'text', editable: true }),
      read_preview_text: () => ({ content: 'hello', language: 'plaintext' }),
      write_to_hidden_vault: () => null,
    });
    await advance(10);
    const editor = screen.getByTestId<HTMLTextAreaElement>('text-editor');
    expect(editor.value).toBe('hello');
    fireEvent.change(editor, { target: { value: 'hello world' } });
    fireEvent.click(screen.getByText('Save'));
    await advance(0);
    expect(fake.callsOf('write_to_hidden_vault')).toEqual([{ vaultPath: '/notes/a.txt', content: 'hello world' }]);
    expect(toastTitles()).toContain('File saved to vault');
    view.unmount();
    await advance(0);
    expect(fake.callsOf('close_preview')).toEqual([{ token: 't1' }, { token: 't2' }]);
  });

  it('shows a script and a javascript: link in Markdown as text', async () => {
    mount('/r.md', {
      open_preview: () => ({ token: 't', previewMode: 'markdown', editable: false }),
      read_preview_text: () => ({ content: '<script>alert(1)</script>\n\n[x](javascript:alert(2))' }),
    });
    await advance(10);
    expect(document.querySelector('.vk-markdown script')).toBeNull();
    expect(document.querySelector('.vk-markdown a')).toBeNull();
    expect(document.querySelector('.vk-markdown')!.textContent).toContain('<script>alert(1)</script>');
  });

  it('switches a downscaled picture to its original at 250 %', async () => {
    mount('/p.png', {
      open_preview: () => ({
        token: 't',
        previewMode: 'image',
        streamUrl: 'vornakite-preview://localhost/t',
        fullStreamUrl: 'vornakite-preview://localhost/full',
        isDownscaled: true,
        previewWidth: 100,
        previewHeight: 50,
      }),
    });
    await advance(10);
    const img = () => screen.getByTestId<HTMLImageElement>('viewer-image');
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/t');
    for (let i = 0; i < 5; i++) fireEvent.click(screen.getByLabelText('Zoom in'));
    expect(screen.getByTestId('zoom').textContent).toBe('225%');
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/t');
    fireEvent.click(screen.getByLabelText('Zoom in'));
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/full');
  });

  it.each([
    ['en', 'Preview not available', 'The system viewer cannot show this picture.'],
    ['de', 'Vorschau nicht verfügbar', 'Der Systembetrachter kann dieses Bild nicht anzeigen.'],
  ])('says so in place of a picture the web view cannot show (%s)', async (locale, heading, text) => {
    mount(
      '/scan.png',
      { open_preview: () => ({ token: 't', previewMode: 'image', inlineDataUrl: 'data:image/png;base64,SUkqAA==' }) },
      locale,
    );
    await advance(10);
    fireEvent.error(screen.getByTestId('viewer-image'));
    const panel = screen.getByTestId('image-unavailable');
    expect(panel.textContent).toContain(heading);
    expect(panel.textContent).toContain(text);
    expect(panel.textContent).toContain('scan.png');
    expect(screen.queryByTestId('viewer-image')).toBeNull();
  });

  // The original's token lives 120 s after the preview opened, and its bytes can leave the preview
  // cache before that: an original that does not come is no reason to take the picture away.
  it.each([
    ['"Show original"', (click: () => void) => click()],
    ['zooming to 250 %', () => {
      for (let i = 0; i < 6; i++) fireEvent.click(screen.getByLabelText('Zoom in'));
    }],
  ])('keeps the rendition when the original cannot be loaded after %s', async (_how, ask) => {
    mount('/scan.tiff', {
      open_preview: () => ({
        token: 't',
        previewMode: 'image',
        streamUrl: 'vornakite-preview://localhost/t',
        fullStreamUrl: 'vornakite-preview://localhost/full',
        isDownscaled: true,
        width: 2400,
        height: 1600,
        previewWidth: 1600,
        previewHeight: 1067,
      }),
    });
    await advance(10);
    const img = () => screen.getByTestId<HTMLImageElement>('viewer-image');
    fireEvent.load(img());
    ask(() => fireEvent.click(screen.getByText('Show original')));
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/full');
    fireEvent.error(img());
    expect(screen.queryByTestId('image-unavailable')).toBeNull();
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/t');
    expect(toastTitles()).toContain('Error loading file');
    // Not offered again: it would fail the same way.
    expect(screen.queryByText('Show original')).toBeNull();
    fireEvent.click(screen.getByLabelText('Zoom in'));
    expect(img().getAttribute('src')).toBe('vornakite-preview://localhost/t');
    // The rendition itself failing is a picture that cannot be shown.
    fireEvent.error(img());
    expect(screen.getByTestId('image-unavailable')).toBeTruthy();
  });

  it('renders PDF page 2 once and remembers it', async () => {
    const { fake } = mount('/d.pdf', {
      open_preview: () => ({ token: 't', previewMode: 'pdf', streamUrl: 'vornakite-preview://localhost/p0', pdfPageCount: 3 }),
      render_pdf_preview_page: (args) => ({ streamUrl: `vornakite-preview://localhost/p${(args as { pageIndex: number }).pageIndex}` }),
    });
    await advance(10);
    fireEvent.click(screen.getByText('Next page'));
    await advance(0);
    expect(screen.getByTestId('pdf-page').textContent).toBe('Page 2 of 3');
    expect(screen.getByTestId('pdf-image').getAttribute('src')).toBe('vornakite-preview://localhost/p1');
    fireEvent.click(screen.getByText('Previous page'));
    fireEvent.click(screen.getByText('Next page'));
    await advance(0);
    expect(fake.callsOf('render_pdf_preview_page')).toEqual([{ token: 't', pageIndex: 1 }]);
  });

  it('lists a ZIP archive with names as text', async () => {
    mount('/a.zip', {
      list_preview_archive: () => ({
        entries: [
          { path: 'dir/', isDirectory: true, sizeBytes: 0, isEncrypted: false },
          { path: '<b>x</b>.txt', isDirectory: false, sizeBytes: 1536, isEncrypted: true },
        ],
        truncated: false,
        entryCountTotal: 2,
      }),
    });
    await advance(10);
    const listing = screen.getByTestId('archive-listing');
    expect(listing.textContent).toContain('<b>x</b>.txt');
    expect(listing.querySelector('b')).toBeNull();
    expect(listing.textContent).toContain('1 files · 1 folders · 1.5 KB');
  });
});
