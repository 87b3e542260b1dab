import { describe, expect, test } from 'vitest';
import { interruptedMessage, keepUnchanged, shownTitle } from './library';
import type { RecordingListItem } from './types';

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

describe('an answer against the shown list', () => {
  // A few fields are enough: the comparison reads whatever fields an item has.
  const item = (key: string, fields: Partial<RecordingListItem> & Record<string, unknown> = {}) =>
    ({ key, title: null, status: 'completed', mandant: null, sizeBytes: 1024, canOpen: true, ...fields }) as RecordingListItem;
  // A field the type does not name, as a newer host may send one.
  const nested = { tags: ['a', { n: 1 }] };
  const shown = [item('a'), item('b', { title: 'Jour fixe', mandant: 'Huber GmbH' }), item('c', nested)];
  const [a, b, c] = shown;
  const { mandant: _, ...aWithoutMandant } = a;
  // Each answer is parsed afresh, as from the host: new objects throughout.
  const fromHost = (items: object[]) => JSON.parse(JSON.stringify(items)) as RecordingListItem[];

  test.each<[string, object[], string[] | 'the shown list']>([
    ['equal', [a, b, c], 'the shown list'],
    ['one field changed', [a, { ...b, status: 'failed' }, c], ['a', 'c']],
    ['a nested value changed', [a, b, { ...c, tags: ['a', { n: 2 }] }], ['a', 'b']],
    ['a null field missing', [aWithoutMandant, b, c], ['b', 'c']],
    ['reordered', [c, a, b], ['c', 'a', 'b']],
    ['one added', [a, item('d'), b, c], ['a', 'b', 'c']],
    ['one removed', [a, c], ['a', 'c']],
    ['emptied', [], []],
  ])('%s: keeps %j', (_name, items, kept) => {
    const answer = fromHost(items);
    const result = keepUnchanged(shown, answer);
    expect(result).toEqual(answer);
    if (kept === 'the shown list') {
      expect(result).toBe(shown);
      return;
    }
    expect(result).not.toBe(shown);
    result.forEach((r, i) => expect(r).toBe(kept.includes(r.key) ? shown.find((s) => s.key === r.key) : answer[i]));
  });
});

describe('why a recording ended by itself', () => {
  test.each([
    ['disk_full', 'write_sample: No space left on device (os error 28)',
      'Die Aufnahme wurde beendet, weil der Speicherplatz voll ist. Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['write_failed', 'write_sample: Input/output error (os error 5)',
      'Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (write_sample: Input/output error (os error 5)). Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['a reason of a newer host', 'x',
      'Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (x). Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['write_failed', 'a $& in the text', // taken as it is, not as a replacement pattern
      'Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (a $& in the text). Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['silence', '',
      'Die Aufnahme wurde beendet, weil längere Zeit Stille war. Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['size_limit', '',
      'Die Aufnahme wurde beendet, weil ihre Datei die größte mögliche Länge erreicht hat. Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['file_lost', 'file deleted while recording: /data/recordings/r.wav',
      'Die Aufnahme wurde beendet, weil ihre Datei während der Aufnahme gelöscht wurde. Was aufgenommen wurde, ist verloren.'],
    ['microphone_lost', 'stream ended: Entity killed',
      'Die Aufnahme wurde beendet, weil das Mikrofon nicht mehr verfügbar ist. Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ['constructor', 'y', // a name of Object's own finds no text of its own
      'Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (y). Was bis dahin aufgenommen wurde, ist gespeichert.'],
  ])('%s', (reason, error, text) => {
    expect(interruptedMessage(reason, error)).toBe(text);
  });
});
