import { beforeAll, expect, test } from 'vitest';
import { formatBytes, formatDate, formatDuration } from './format';

beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});

test.each([
  [0, '00:00:00'],
  [59, '00:00:59'],
  [61, '00:01:01'],
  [3661, '01:01:01'],
  [86_399, '23:59:59'],
  [360_000, '100:00:00'],
])('formatDuration(%d) is %s', (s, text) => {
  expect(formatDuration(s)).toBe(text);
});

test.each([
  [0, '0 B'],
  [512, '512 B'],
  [1023, '1023 B'],
  [1024, '1 KB'],
  [1535, '1 KB'],
  [1536, '2 KB'],
  [1_048_575, '1024 KB'],
  [1_048_576, '1.0 MB'],
  [1_572_864, '1.5 MB'],
  [1_310_720, '1.3 MB'], // exactly 1.25 MB: the half rounds up
  [1_200_000, '1.1 MB'],
  [5_000_000_000, '4768.4 MB'],
])('formatBytes(%d) is %s', (n, text) => {
  expect(formatBytes(n)).toBe(text);
});

test.each<[string | null | undefined, string]>([
  ['2026-03-05T08:07:00Z', '5. März 2026 · 09:07'],
  ['2026-03-05T08:07:00.123456+00:00', '5. März 2026 · 09:07'],
  ['2026-07-01T22:30:00Z', '2. Juli 2026 · 00:30'],
  ['2026-10-25T00:59:59Z', '25. Okt. 2026 · 02:59'],
  ['2026-10-25T01:00:00Z', '25. Okt. 2026 · 02:00'],
  ['2026-12-31T23:00:00Z', '1. Jan. 2027 · 00:00'],
  ['2026-05-09T10:00:00+02:00', '9. Mai 2026 · 10:00'],
  ['2026-05-09T10:00:00-0530', '9. Mai 2026 · 17:30'],
  ['2026-03-05T08:07:59.999999999Z', '5. März 2026 · 09:07'],
  ['2026-03-05 09:07:00', '5. März 2026 · 09:07'], // no zone: local time
  ['2026-03-05T09:07', '5. März 2026 · 09:07'],
  ['2026-02-30T10:00:00Z', '—'],
  ['2026-03-05T24:00:00Z', '—'],
  ['2026-03-05', '—'],
  ['5', '—'],
  ['', '—'],
  [null, '—'],
  [undefined, '—'],
  ['kein Datum', '—'],
])('formatDate(%j) is %s', (text, expected) => {
  expect(formatDate(text)).toBe(expected);
});

test('formatDate names every month', () => {
  const names = Array.from({ length: 12 }, (_, m) => formatDate(`2026-${String(m + 1).padStart(2, '0')}-15T12:00:00Z`));
  expect(names.map((n) => n.split(' ')[1])).toEqual([
    'Jan.', 'Feb.', 'März', 'Apr.', 'Mai', 'Juni', 'Juli', 'Aug.', 'Sep.', 'Okt.', 'Nov.', 'Dez.',
  ]);
});
