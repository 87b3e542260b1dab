import { describe, expect, test } from 'vitest';
import { shownTitle } from './library';

describe('shown title', () => {
  test.each([
    [null, false, 'Unbenannte Aufnahme'],
    [null, true, 'Unbenannte Aufnahme'],
    ['', false, ''],
    ['', true, 'Unbenannte Aufnahme'],
    ['   ', true, '   '],
    [' Jour fixe ', false, ' Jour fixe '],
    [' Jour fixe ', true, ' Jour fixe '],
  ])('%j (empty is none: %s) shows %j', (title, emptyIsNone, shown) => {
    expect(shownTitle(title, { emptyIsNone })).toBe(shown);
  });
});
