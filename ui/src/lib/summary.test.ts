import { describe, expect, test } from 'vitest';
import { parseInline, parseSummary, summaryToMarkdown, type ParsedSummary } from './summary';
import { formatTimestamp } from './timestamp';

const doc = (d: Partial<ParsedSummary>): ParsedSummary => ({ lead: '', sections: [], results: [], ...d });

describe('parseSummary', () => {
  test.each<[string, unknown, ParsedSummary]>([
    ['null', null, doc({})],
    ['a text', 'Kurz', doc({})],
    ['a list', [{ summary_markdown: 'x' }], doc({})],
    ['wrong types', { summary_markdown: 5, sections: {}, action_items: 'Klage' }, doc({})],
    [
      'blank points dropped untrimmed, a heading without points kept, an empty section dropped',
      {
        summary_markdown: ' Kurz\n',
        sections: [
          { heading: 'Fristen', points: [' A ', '', '  ', 7, 'B'] },
          { heading: 'Ohne Punkte' },
          { heading: '  ', points: ['', ' '] },
          { points: ['Nur Punkt'] },
          'kein Objekt',
          null,
        ],
        other: true,
      },
      doc({
        lead: ' Kurz\n',
        sections: [
          { heading: 'Fristen', points: [' A ', 'B'] },
          { heading: 'Ohne Punkte', points: [] },
          { heading: '', points: ['Nur Punkt'] },
        ],
      }),
    ],
    [
      'blank tasks dropped, owner and due only as texts',
      {
        action_items: [
          { task: 'Klage', owner: 'RA', due_date: '1.9.' },
          { task: '  ', owner: 'RA' },
          { owner: 'RA' },
          { task: 'Akte', owner: null, due_date: 15 },
          ['Liste'],
        ],
      },
      doc({
        results: [
          { task: 'Klage', owner: 'RA', due: '1.9.' },
          { task: 'Akte', owner: '', due: '' },
        ],
      }),
    ],
  ])('%s', (_name, input, expected) => {
    expect(parseSummary(input)).toEqual(expected);
  });
});

describe('summaryToMarkdown', () => {
  test.each<[string, ParsedSummary, string]>([
    [
      'lead, section and result row',
      doc({
        lead: 'Kurz',
        sections: [{ heading: 'Fristen', points: ['A', 'B'] }],
        results: [{ task: 'Klage', owner: 'RA', due: '1.9.' }],
      }),
      'Kurz\n\n## Fristen\n\n- A\n- B\n\n## Ergebnisse\n\n- Klage – Verantwortlich: RA – Frist: 1.9.\n',
    ],
    ['every block empty', doc({ sections: [{ heading: '', points: [''] }], results: [{ task: '', owner: '', due: '' }] }), '\n'],
    ['a line break inside the lead stays', doc({ lead: ' Zeile 1\nZeile 2 \n' }), 'Zeile 1\nZeile 2\n'],
    [
      'trimmed parts; empty points and blank tasks dropped; a section without heading gives its points only',
      doc({
        sections: [
          { heading: '  Termine ', points: [' A ', '  ', ''] },
          { heading: ' ', points: [' **fett** '] },
          { heading: '', points: [' '] },
        ],
        results: [
          { task: '  ', owner: 'RA', due: 'morgen' },
          { task: ' Akte ', owner: '  ', due: ' 15.09.2026 ' },
          { task: 'Anruf', owner: ' Frau Huber ', due: '' },
        ],
      }),
      '## Termine\n\n- A\n- **fett**\n\n## Ergebnisse\n\n- Akte – Frist: 15.09.2026\n- Anruf – Verantwortlich: Frau Huber\n',
    ],
    ['a heading alone', doc({ sections: [{ heading: 'Offen', points: [] }] }), '## Offen\n'],
  ])('%s', (_name, input, expected) => {
    expect(summaryToMarkdown(input)).toBe(expected);
  });

  test('what was loaded is written back with the same content', () => {
    const structured = {
      summary_markdown: 'Mandant **Huber** will ==klagen==.',
      sections: [{ heading: 'Fristen', points: ['Klage bis *Freitag*', 'Akte anfordern'] }],
      action_items: [{ task: 'Klage einreichen', owner: 'RA Weber', due_date: '15.09.2026' }],
    };
    expect(summaryToMarkdown(parseSummary(structured))).toBe(
      'Mandant **Huber** will ==klagen==.\n\n## Fristen\n\n- Klage bis *Freitag*\n- Akte anfordern\n\n' +
        '## Ergebnisse\n\n- Klage einreichen – Verantwortlich: RA Weber – Frist: 15.09.2026\n',
    );
  });
});

describe('parseInline', () => {
  const t = (text: string) => ({ kind: 'text', text });
  test.each<[string, unknown[]]>([
    ['', []],
    ['a < b & c > d', [t('a < b & c > d')]],
    ['**fett** und *kursiv* und ==markiert==', [
      { kind: 'strong', children: [t('fett')] },
      t(' und '),
      { kind: 'em', children: [t('kursiv')] },
      t(' und '),
      { kind: 'mark', children: [t('markiert')] },
    ]],
    ['**', [{ kind: 'em', children: [] }]],
    ['*a\nb*', [{ kind: 'em', children: [t('a\nb')] }]],
    ['==*<i>*==', [{ kind: 'mark', children: [{ kind: 'em', children: [t('<i>')] }] }]],
    ['2 * 3 = 6', [t('2 * 3 = 6')]],
    ['a ** b', [t('a ** b')]],
  ])('%j', (text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});

test.each([
  [0, '00:00'],
  [-5, '00:00'],
  [59.9, '00:59'],
  [61, '01:01'],
  [125.7, '02:05'],
  [3600, '1:00:00'],
  [36061, '10:01:01'],
])('formatTimestamp(%d) is %s', (s, text) => {
  expect(formatTimestamp(s)).toBe(text);
});
