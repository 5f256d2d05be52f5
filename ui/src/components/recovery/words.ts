// Recovery words as the interface handles them: split, compared and asked for by position.

/** The words of a phrase: split at runs of whitespace and hyphens, empty parts dropped. */
export function phraseWords(phrase: string): string[] {
  return phrase.trim().split(/[\s-]+/).filter((w) => w.length > 0);
}

/** A typed word as it is compared: lower case, without whitespace and hyphens. */
export function normalizeWord(word: string): string {
  return word.toLowerCase().replace(/[\s-]+/g, '');
}

function sameList(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/**
 * k distinct positions from 1 to n, ascending, differing from the previous set. After eight draws
 * equal to the previous set the last one is used.
 */
export function choosePositions(n: number, previous: readonly number[] = [], k = 4, random: () => number = Math.random): number[] {
  let draw: number[] = [];
  for (let attempt = 0; attempt < 8; attempt++) {
    const pool = Array.from({ length: Math.max(0, n) }, (_, i) => i + 1);
    draw = [];
    while (draw.length < Math.min(k, n)) {
      const i = Math.floor(random() * pool.length);
      draw.push(pool.splice(Math.min(i, pool.length - 1), 1)[0]);
    }
    draw.sort((a, b) => a - b);
    if (!sameList(draw, previous)) return draw;
  }
  return draw;
}

/** Empty and wrong positions of a check of typed answers against the words. */
export function checkAnswers(words: readonly string[], positions: readonly number[], answers: Record<number, string>) {
  const empty: number[] = [];
  const wrong: number[] = [];
  for (const p of positions) {
    const typed = normalizeWord(answers[p] ?? '');
    if (!typed) empty.push(p);
    else if (typed !== normalizeWord(words[p - 1] ?? '')) wrong.push(p);
  }
  return { empty, wrong };
}
