// Names from vaults, archives and accounts are shown as text: the sources never hand markup to
// the document.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SINKS = /dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\s*\.\s*write/;
const srcRoot = resolve(__dirname, '../src');

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.(ts|tsx|js|jsx|mjs)$/.test(name)) out.push(path);
  }
  return out;
}

export function markupSinks(files: { path: string; text: string }[]): string[] {
  const found: string[] = [];
  for (const { path, text } of files) {
    text.split('\n').forEach((line, i) => {
      if (SINKS.test(line)) found.push(`${path}:${i + 1}`);
    });
  }
  return found;
}

describe('markup sinks', () => {
  it.each([
    ['el.innerHTML = name', true],
    ['<div dangerouslySetInnerHTML={{ __html: x }} />', true],
    ['node.insertAdjacentHTML("beforeend", s)', true],
    ['document . write(s)', true],
    ['el.outerHTML', true],
    ['el.textContent = name', false],
  ])('%j is found: %s', (line, hit) => {
    expect(markupSinks([{ path: 'x.ts', text: line }]).length > 0).toBe(hit);
  });

  it('none in the interface sources', () => {
    const files = sources(srcRoot).map((p) => ({ path: relative(srcRoot, p), text: readFileSync(p, 'utf8') }));
    expect(files.length).toBeGreaterThan(0);
    expect(markupSinks(files)).toEqual([]);
  });
});
