import { describe, expect, test } from 'vitest';
import { shownTitle } from './library';

describe('shown title', () => {
  test.each([
    [null, 'Unbenannte Aufnahme'],
    ['', 'Unbenannte Aufnahme'],
    [' \t\u00a0\u2003\u3000\u0085', 'Unbenannte Aufnahme'],
    ['\u200b', '\u200b'],
    ['\ufeff', '\ufeff'],
    [' Jour fixe ', ' Jour fixe '],
  ])('%j shows %j', (title, shown) => {
    expect(shownTitle(title)).toBe(shown);
  });
});
