import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Markdown, safeUrl } from '../src/components/Markdown';

const html = (text: string) => render(<Markdown text={text} />).container.firstElementChild!.innerHTML;

describe('markdown of vault files', () => {
  it('shows raw HTML as text and never as elements', () => {
    const out = render(<Markdown text={'Hi <img src=x onerror="alert(1)"> <script>alert(2)</script>\n\n<div onclick="x()">block</div>'} />).container;
    expect(out.querySelector('.vk-markdown')!.querySelector('img, script, div')).toBeNull();
    expect(out.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(out.textContent).toContain('<div onclick="x()">block</div>');
  });

  it.each([
    ['[a](https://example.org/x)', 'https://example.org/x'],
    ['[a](http://example.org)', 'http://example.org'],
    ['[a](mailto:me@example.org)', 'mailto:me@example.org'],
    ['[a](javascript:alert(1))', ''],
    ['[a](vornakite://localhost/dashboard)', ''],
    ['[a](data:text/html,hi)', ''],
    ['[a](/relative/path)', ''],
  ])('keeps only web and mail links: %s', (text, href) => {
    const a = render(<Markdown text={text} />).container.querySelector('a');
    expect(a?.getAttribute('href') ?? '').toBe(href);
  });

  it('loads no pictures and renders tables and single line breaks', () => {
    expect(render(<Markdown text="![x](https://example.org/a.png)" />).container.querySelector('img')?.getAttribute('src') ?? '').toBe('');
    expect(html('| a | b |\n|---|---|\n| 1 | 2 |')).toContain('<table>');
    expect(html('one\ntwo')).toContain('<br>');
  });
});

describe('markdown links', () => {
  it.each([
    ['[a](javascript:alert(1))', null],
    ['[a](file:///etc/passwd)', null],
    ['[a](HTTPS://Example.org/x)', 'HTTPS://Example.org/x'],
    ['[a](https://example.org/a"b)', 'https://example.org/a%22b'],
  ])('%s links to %s', (text, href) => {
    const out = render(<Markdown text={text} />).container;
    const a = out.querySelector('a');
    expect(a?.getAttribute('href') ?? null).toBe(href);
    expect(out.textContent).toBe('a');
  });

  it('trims targets and escapes quotes', () => {
    expect(safeUrl('  https://example.org/a"b  ', 'href')).toBe('https://example.org/a%22b');
    expect(safeUrl(' javascript:alert(1)', 'href')).toBe('');
  });

  it('opens web links in the system browser and never navigates the window', async () => {
    const { installFakeShell } = await import('./fakeShell');
    const fake = installFakeShell({ open_external_url: () => null });
    const out = render(<Markdown text={'[w](https://example.org) [m](mailto:me@example.org)'} />).container;
    const [web, mail] = [...out.querySelectorAll('a')];
    const webClick = new MouseEvent('click', { bubbles: true, cancelable: true });
    web.dispatchEvent(webClick);
    const mailClick = new MouseEvent('click', { bubbles: true, cancelable: true });
    mail.dispatchEvent(mailClick);
    expect(webClick.defaultPrevented).toBe(true);
    expect(mailClick.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect(fake.callsOf('open_external_url')).toEqual([{ url: 'https://example.org' }]);
  });
});
