import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Markdown } from '../src/components/Markdown';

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
