import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { GLYPH_NAMES, GLYPHS } from '../src/api';
import { Icon, IconTile } from '../src/components/Icon';

const shapesOf = (svg: SVGElement) => [...svg.children].filter((c) => c.tagName !== 'title').map((c) => c.outerHTML);

describe('glyph set', () => {
  it('draws every named glyph with shapes only, leaving colour and stroke to the icon', () => {
    expect(new Set(GLYPH_NAMES).size).toBe(GLYPH_NAMES.length);
    for (const name of GLYPH_NAMES) {
      expect(GLYPHS[name].length, name).toBeGreaterThan(0);
      for (const [tag, attrs] of GLYPHS[name]) {
        expect(['path', 'circle', 'rect', 'line', 'polyline', 'polygon', 'ellipse']).toContain(tag);
        for (const forbidden of ['stroke', 'fill', 'stroke-width', 'strokeWidth', 'style', 'class']) {
          expect(attrs, `${name} ${forbidden}`).not.toHaveProperty(forbidden);
        }
      }
    }
  });

  it('draws an unknown name as an empty frame that keeps size, colour and title', () => {
    const { container } = render(<Icon name="doesNotExist" color="rose" size={30} title="Nothing" />);
    const svg = container.querySelector('svg')!;
    expect(shapesOf(svg)).toEqual([]);
    expect(svg.getAttribute('width')).toBe('30');
    expect(svg.getAttribute('stroke')).toBe('url(#vk-rose)');
    expect(svg.querySelector('title')?.textContent).toBe('Nothing');
    expect(svg.getAttribute('role')).toBe('img');
  });

  it('draws the same shapes in every colour and size', () => {
    const a = render(<Icon name="lock" color="em" size={16} />).container.querySelector('svg')!;
    const b = render(<Icon name="lock" color="amber" size={48} />).container.querySelector('svg')!;
    expect(shapesOf(a)).toEqual(shapesOf(b));
    expect(shapesOf(a)).toHaveLength(3);
    expect(a.getAttribute('aria-hidden')).toBe('true');
    expect(a.getAttribute('stroke-width')).toBe('1.6');
  });

  it('sizes a tile and its glyph from the tile size', () => {
    const { container } = render(<IconTile name="key" color="gold" size={50} />);
    const tile = container.firstElementChild as HTMLElement;
    expect(tile.style.width).toBe('50px');
    expect(tile.style.borderRadius).toBe('15px');
    expect(tile.querySelector('svg')!.getAttribute('width')).toBe('28');
  });
});
