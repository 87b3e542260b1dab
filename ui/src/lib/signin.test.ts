import { expect, test } from 'vitest';
import { isPlausibleEmail } from './signin';

test.each<[string, boolean]>([
  ['anna.berg@kanzlei.de', true],
  ['a@b.de', true],
  ['a@b.d', false],
  ['a@b.c.d', true],
  ['a@.de', false],
  ['@kanzlei.de', false],
  ['anna berg@kanzlei.de', false],
  ['anna@kanzlei .de', false],
  ['anna@kanzlei', false],
  ['anna@@kanzlei.de', false],
  ['', false],
])('%s → %s', (text, plausible) => {
  expect(isPlausibleEmail(text)).toBe(plausible);
});
