import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { checkAnswers, choosePositions, normalizeWord, phraseWords } from '../src/components/recovery/words';
import { pasteIntoSlot, slotsOf, TwelveWordGrid, typeIntoSlot } from '../src/components/TwelveWordGrid';
import { TranslationProvider } from '../src/i18n';

const ELEVEN = 'a b c d e f g h i j';

function Harness({ initial = '' }: { initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <TranslationProvider>
      <TwelveWordGrid value={value} onChange={setValue} />
      <output data-testid="value">{value}</output>
    </TranslationProvider>
  );
}

const slot = (n: number) => screen.getByLabelText<HTMLInputElement>(`Word ${n}`);

describe('twelve-word grid', () => {
  it('fills slots 11 and 12 from three words pasted into slot 11 and drops the third', () => {
    render(<Harness initial={ELEVEN} />);
    const event = fireEvent.paste(slot(11), { clipboardData: { getData: () => 'kilo lima mike' } });
    expect(event).toBe(false); // the ordinary paste is suppressed
    expect(slot(11).value).toBe('kilo');
    expect(slot(12).value).toBe('lima');
    expect(screen.getByTestId('value').textContent).toBe(`${ELEVEN} kilo lima`);
  });

  it('leaves a one-word paste to the input', () => {
    render(<Harness />);
    const event = fireEvent.paste(slot(1), { clipboardData: { getData: () => '  alpha  ' } });
    expect(event).toBe(true);
    expect(pasteIntoSlot('', 0, '  alpha ')).toBeNull();
  });

  it('removes a space typed at the end of a slot at once', () => {
    render(<Harness />);
    fireEvent.change(slot(1), { target: { value: 'alpha ' } });
    expect(slot(1).value).toBe('alpha');
    expect(screen.getByTestId('value').textContent).toBe('alpha');
  });

  it.each([
    ['a word typed after an empty slot closes up to the left', slotsOf(typeIntoSlot('', 2, 'alpha'))[0], 'alpha'],
    ['a value with more than twelve words is cut at the next edit', typeIntoSlot('1 2 3 4 5 6 7 8 9 10 11 12 13 14', 0, 'x'), 'x 2 3 4 5 6 7 8 9 10 11 12'],
    ['pasting from slot 1 fills in order', pasteIntoSlot('', 0, 'a\nb\tc')!, 'a b c'],
  ])('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });

  it('shows the first twelve of a longer value', () => {
    expect(slotsOf('1 2 3 4 5 6 7 8 9 10 11 12 13')[11]).toBe('12');
  });
});

describe('recovery words', () => {
  it('splits a phrase at whitespace and hyphens', () => {
    expect(phraseWords('  alpha-bravo \n charlie--delta ')).toEqual(['alpha', 'bravo', 'charlie', 'delta']);
  });

  it.each([
    ['Alpha', 'alpha'],
    ['  alpha ', 'alpha'],
    ['al-pha', 'alpha'],
    ['al pha', 'alpha'],
  ])('matches %j with the word', (typed, word) => {
    expect(normalizeWord(typed)).toBe(normalizeWord(word));
  });

  it('marks two empty positions and one wrong one', () => {
    const words = 'a b c d e f g h i j k l'.split(' ');
    expect(checkAnswers(words, [1, 2, 3, 4], { 1: 'a', 2: '', 4: 'x' })).toEqual({ empty: [2, 3], wrong: [4] });
  });

  it('draws a set different from the previous one', () => {
    // A source that gives positions 1 2 3 4 first and then 9 10 11 12.
    const draws = [0, 0, 0, 0, 0.99, 0.99, 0.99, 0.99];
    let i = 0;
    const random = () => draws[i++ % draws.length];
    expect(choosePositions(12, [1, 2, 3, 4], 4, random)).toEqual([9, 10, 11, 12]);
  });

  it('repeats the previous set only after eight equal draws', () => {
    let calls = 0;
    const random = () => {
      calls += 1;
      return 0;
    };
    expect(choosePositions(12, [1, 2, 3, 4], 4, random)).toEqual([1, 2, 3, 4]);
    expect(calls).toBe(8 * 4);
    expect(choosePositions(3, [], 4, () => 0.5)).toEqual([1, 2, 3]);
  });
});
