// Every class of the interface's own (vk-…) that a page writes has a rule in the style sheets,
// so that nothing is shown unstyled. A class is what a source names in full; a name that a
// template completes ("vk-icon--${colour}") counts as used when any rule starts with it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = resolve(__dirname, '..', 'src');

// Classes left without a rule on purpose, each with its reason.
const WITHOUT_RULE: Record<string, string> = {
  // The upgrade card is being reworked on its own; its look comes with that work.
  'vk-upgrade-card': 'styled with the upgrade card rework',
  'vk-upgrade-card--running': 'styled with the upgrade card rework',
  'vk-upgrade-card--waiting': 'styled with the upgrade card rework',
};

function files(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files(path, out);
    else out.push(path);
  }
  return out;
}

function usedClasses(): { whole: Map<string, string>; prefixes: Map<string, string> } {
  const whole = new Map<string, string>();
  const prefixes = new Map<string, string>();
  for (const file of files(root).filter((f) => /\.tsx?$/.test(f) && !f.endsWith('.gen.ts'))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/vk-[a-z0-9]+(?:-[a-z0-9]+)*(?:--[a-z0-9]+(?:-[a-z0-9]+)*)?/g)) {
      const after = text.slice(m.index! + m[0].length, m.index! + m[0].length + 3);
      const where = file.slice(root.length + 1);
      if (after.startsWith('-${') || after.startsWith('--$')) prefixes.set(m[0] + after.slice(0, after.indexOf('$')), where);
      else if (!whole.has(m[0])) whole.set(m[0], where);
    }
  }
  return { whole, prefixes };
}

function definedClasses(): Set<string> {
  const css = files(join(root, 'styles'))
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n');
  return new Set([...css.matchAll(/\.(vk-[a-zA-Z0-9_-]+)/g)].map((m) => m[1]));
}

describe('style rules', () => {
  const { whole, prefixes } = usedClasses();
  const defined = definedClasses();
  // Names written in full that are not classes: test ids, event names, storage keys and the like.
  const notClasses = (name: string, file: string) => {
    const text = readFileSync(join(root, file), 'utf8');
    return !new RegExp(`className[^\\n]*${name}(?![\\w-])|['\` ]${name}(?![\\w-])[^\\n]*['\`]`).test(text);
  };

  it('has a rule for every class a page writes', () => {
    const missing = [...whole]
      .filter(([name]) => !defined.has(name) && !(name in WITHOUT_RULE))
      .filter(([name, file]) => !notClasses(name, file))
      .map(([name, file]) => `${name} (${file})`);
    expect(missing).toEqual([]);
  });

  it('has rules for the classes that templates complete', () => {
    const missing = [...prefixes].filter(([prefix]) => ![...defined].some((d) => d.startsWith(prefix))).map(([p, f]) => `${p}… (${f})`);
    expect(missing).toEqual([]);
  });

  it('names only classes that are still used among those left without a rule', () => {
    expect(Object.keys(WITHOUT_RULE).filter((name) => !whole.has(name))).toEqual([]);
  });
});
