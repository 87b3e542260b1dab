import { describe, expect, test } from 'vitest';
import { attendeeSuggestions, buildConsentRecord, derivedSpeakers, matching, otherSpeakers } from './consent';

describe('consent record', () => {
  test('keys in order; standing consents matched trimmed and lower-cased, in participant order', () => {
    const record = buildConsentRecord({
      method: 'verbal_recorded',
      participants: ['Frau Lang', 'Dr. Weber'],
      standing: [' dr. weber '],
      scriptShown: true,
      biometric: false,
      now: new Date(Date.UTC(2026, 2, 5, 8, 7, 0, 42)),
    });
    expect(JSON.stringify(record)).toBe(
      '{"status":"confirmed","method":"verbal_recorded","participants":["Frau Lang","Dr. Weber"],' +
        '"covered_by_standing":["Dr. Weber"],"script_shown":true,"biometric":false,' +
        '"statement":"Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).",' +
        '"confirmed_at":"2026-03-05T08:07:00.042Z"}',
    );
  });

  test('voice recognition adds its sentence after one blank', () => {
    const { statement } = buildConsentRecord({ method: 'written', participants: [], standing: [], scriptShown: false, biometric: true });
    expect(statement).toBe(
      'Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB). ' +
        'Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).',
    );
  });
});

describe('speaker count', () => {
  const many = Array.from({ length: 150 }, (_, i) => `Person ${i}`);
  test.each([
    { attendees: ['Anna', 'anna', 'Ich'], me: 'ich', others: 1, derived: 2 },
    { attendees: [' Ich '], me: 'ich', others: 0, derived: 1 },
    { attendees: ['Ich', '  '], me: null, others: 1, derived: 2 },
    { attendees: many, me: 'ich', others: 150, derived: 99 },
    { attendees: [], me: 'ich', others: 0, derived: null },
  ])('$attendees.length attendees, user $me', ({ attendees, me, others, derived }) => {
    expect(otherSpeakers(attendees, me)).toBe(others);
    expect(derivedSpeakers(attendees, me)).toBe(derived);
  });
});

describe('suggestions', () => {
  test('standing consents and earlier names once each, in German order', () => {
    expect(attendeeSuggestions(['Zeller', 'Ärger'], ['Anna', 'Zeller', 'Bauer'])).toEqual(['Anna', 'Ärger', 'Bauer', 'Zeller']);
  });

  test('at most eight, containing the trimmed typed text in any case, in their order', () => {
    const names = Array.from({ length: 12 }, (_, i) => `Name ${i}`);
    expect(matching(names, '')).toEqual(names.slice(0, 8));
    expect(matching(['Huber GmbH', 'Meier', 'Hubert'], ' HUB ')).toEqual(['Huber GmbH', 'Hubert']);
  });
});
