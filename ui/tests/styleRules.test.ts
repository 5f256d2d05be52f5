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
      const after = text.slice(m.index + m[0].length, m.index + m[0].length + 3);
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

// The style sheets' rules in the order the interface loads them (main.tsx), with the rules of
// @media blocks among them; @keyframes hold no selectors and are left out.
const SHEETS = ['app.css', 'entry.css', 'pages.css'];
interface Rule {
  selector: string;
  body: string;
  sheet: string;
  order: number;
}
function rules(): Rule[] {
  const out: Rule[] = [];
  for (const sheet of SHEETS) {
    const css = readFileSync(join(root, 'styles', sheet), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    const walk = (text: string) => {
      let i = 0;
      while (i < text.length) {
        const open = text.indexOf('{', i);
        if (open < 0) break;
        const head = text.slice(i, open).trim();
        let depth = 1;
        let close = open + 1;
        for (; close < text.length && depth > 0; close++) {
          if (text[close] === '{') depth++;
          else if (text[close] === '}') depth--;
        }
        const body = text.slice(open + 1, close - 1);
        if (head.startsWith('@media') || head.startsWith('@supports')) walk(body);
        else if (!head.startsWith('@')) {
          for (const selector of head.split(',')) out.push({ selector: selector.trim(), body, sheet, order: out.length });
        }
        i = close;
      }
    };
    walk(css);
  }
  return out;
}

// Class-level and element-level parts of a selector, as the cascade weighs them.
function specificity(selector: string): [number, number, number] {
  const ids = (selector.match(/#[\w-]+/g) ?? []).length;
  const classes = (selector.match(/\.[\w-]+|\[[^\]]*\]|:(?!:)[\w-]+/g) ?? []).length;
  const elements = (selector.replace(/\[[^\]]*\]|\([^)]*\)/g, '').match(/(^|[\s>+~])[a-z][\w-]*/gi) ?? []).length;
  return [ids, classes, elements];
}
const heavier = (a: [number, number, number], b: [number, number, number]) =>
  a[0] !== b[0] ? a[0] > b[0] : a[1] !== b[1] ? a[1] > b[1] : a[2] >= b[2];

describe('style rules do not collide', () => {
  // Classes that more than one sheet styles on their own, each with its reason: the same control
  // in every sheet, where a later sheet only refines it.
  const SHARED: Record<string, string> = {
    'vk-input': 'the same text field everywhere; the entry pages set its corners and padding',
    'vk-field': 'the same label-and-field column everywhere; the entry pages set its gap',
    'vk-link': 'the same text-like button everywhere; the entry pages set its colour',
    'vk-spin': 'the same turning icon everywhere; the entry pages set its speed',
  };

  it('styles a class on its own in one sheet only, so that one name means one look', () => {
    const sheetsOf = new Map<string, Set<string>>();
    for (const rule of rules()) {
      const lone = /^\.(vk-[\w-]+)$/.exec(rule.selector);
      if (!lone) continue;
      sheetsOf.set(lone[1], (sheetsOf.get(lone[1]) ?? new Set()).add(rule.sheet));
    }
    const twice = [...sheetsOf].filter(([name, sheets]) => sheets.size > 1 && !(name in SHARED)).map(([name, sheets]) => `${name} (${[...sheets].join(', ')})`);
    expect(twice).toEqual([]);
    expect(Object.keys(SHARED).filter((name) => (sheetsOf.get(name)?.size ?? 0) < 2)).toEqual([]);
  });

  it('keeps table cells and rows in the table layout whatever class they carry', () => {
    // A cell given display: flex leaves its row: its border and height part from the row's.
    const written = new Map<string, string>();
    for (const file of files(root).filter((f) => f.endsWith('.tsx'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/<(td|th|tr)\s[^>]*?className="([^"]+)"/g)) {
        for (const name of m[2].split(/\s+/)) if (name.startsWith('vk-')) written.set(`${m[1]}.${name}`, file.slice(root.length + 1));
      }
    }
    expect(written.size).toBeGreaterThan(0);
    const all = rules();
    const wrong: string[] = [];
    for (const [key, file] of written) {
      const [tag, name] = key.split('.');
      // The rules whose last part may match such an element: `.name`, `tag.name`, with any
      // ancestors before them.
      const last = new RegExp(`(^|[\\s>+~])(${tag})?\\.${name}$`);
      let winner: { weight: [number, number, number]; value: string; selector: string } | null = null;
      for (const rule of all) {
        if (!last.test(rule.selector)) continue;
        const display = /(?:^|;)\s*display\s*:\s*([^;!]+)/.exec(rule.body)?.[1].trim();
        if (!display) continue;
        const weight = specificity(rule.selector);
        if (!winner || heavier(weight, winner.weight)) winner = { weight, value: display, selector: rule.selector };
      }
      const expected = tag === 'tr' ? 'table-row' : 'table-cell';
      if (winner && winner.value !== expected) wrong.push(`<${tag} class="${name}"> (${file}) takes display: ${winner.value} from ${winner.selector}`);
    }
    expect(wrong).toEqual([]);
  });

  it('draws the lists styled as fields itself, not with the desktop look of the web engine', () => {
    // The desktop engine's own list is a raised button taller and lighter than a field.
    const written = files(root)
      .filter((f) => f.endsWith('.tsx'))
      .some((f) => /<select\s[^>]*?className="[^"]*\bvk-input\b/.test(readFileSync(f, 'utf8')));
    expect(written).toBe(true);
    const own = rules().filter((r) => /(^|[\s>+~])select\.vk-input$/.test(r.selector));
    expect(own.some((r) => /(?:^|;)\s*appearance\s*:\s*none/.test(r.body) && /-webkit-appearance\s*:\s*none/.test(r.body))).toBe(true);
  });

  it('draws the check boxes for the dark theme and keeps them visible when ticked and focused', () => {
    // The desktop engine's own box is a light desktop square on the dark pages.
    const all = rules();
    const box = (state: string) => all.filter((r) => new RegExp(`^input\\[type=['"]?checkbox['"]?\\]${state}$`).test(r.selector));
    expect(box('').some((r) => /(?:^|;)\s*appearance\s*:\s*none/.test(r.body) && /-webkit-appearance\s*:\s*none/.test(r.body))).toBe(true);
    expect(box(':checked').some((r) => /background-color\s*:/.test(r.body) && /background-image\s*:/.test(r.body))).toBe(true);
    expect(box(':focus-visible').some((r) => /(?:^|;)\s*outline\s*:\s*\d/.test(r.body))).toBe(true);
  });

  it('sets every labelled check box apart from its text', () => {
    // A bare label glues the box to the first letter of its text.
    const all = rules();
    const spaced = (name: string) =>
      all.some(
        (r) => new RegExp(`(^|[\\s>+~])(label)?\\.${name}$`).test(r.selector) && /(?:^|;)\s*display\s*:\s*(inline-)?(flex|grid)/.test(r.body) && /(?:^|;)\s*(column-)?gap\s*:/.test(r.body),
      );
    const labels: string[] = [];
    const wrong: string[] = [];
    for (const file of files(root).filter((f) => f.endsWith('.tsx'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/<label(\s[^>]*)?>\s*<input\s[^>]*?type="checkbox"/g)) {
        const where = `${file.slice(root.length + 1)}:${text.slice(0, m.index).split('\n').length}`;
        labels.push(where);
        const names = (/className="([^"]+)"/.exec(m[1] ?? '')?.[1] ?? '').split(/\s+/).filter((n) => n.startsWith('vk-'));
        if (!names.some(spaced)) wrong.push(where);
      }
    }
    expect(labels.length).toBeGreaterThan(0);
    expect(wrong).toEqual([]);
  });
});
