import { describe, expect, test } from 'vitest';
import { storedSettings } from '../test/fixtures';
import { deferred } from '../test/host';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
import { initials, platformLabel, SaveChain, savedValues, updateDescription } from './settings';
import type { Settings } from './types';

const stored: Settings = storedSettings;

describe('saving', () => {
  test('sends the eight keys and never the calendar setting', () => {
    expect(Object.keys(savedValues(stored))).toEqual([
      'apiBaseUrl',
      'dashboardBaseUrl',
      'defaultInputDevice',
      'captureSystemAudio',
      'autoDeleteLocalAfterUpload',
      'localRetentionDays',
      'autoStopOnSilence',
      'autoStopSilenceMinutes',
    ]);
  });

  test('each change waits for the answer to the one before; only the newest reply is taken', async () => {
    const replies = [deferred<Settings>(), deferred<Settings>(), deferred<Settings>()];
    const sent: unknown[] = [];
    const log: string[] = [];
    const chain = new SaveChain(
      (u) => {
        sent.push(u);
        return replies[sent.length - 1].promise;
      },
      {
        started: () => log.push('started'),
        saved: (s) => log.push(`saved ${s.localRetentionDays}`),
        failed: () => log.push('failed'),
      },
    );
    const settled = [1, 14, 30].map((days) => chain.save({ localRetentionDays: days }));
    for (const [i, days] of [1, 14, 30].entries()) {
      await flush();
      expect(sent).toHaveLength(i + 1);
      expect(sent[i]).toEqual({ localRetentionDays: days });
      replies[i].resolve({ ...stored, localRetentionDays: days });
      await settled[i];
    }
    expect(log).toEqual(['started', 'started', 'started', 'saved 30']);
  });

  test('a refused save is reported and the next one still goes out', async () => {
    const log: string[] = [];
    let n = 0;
    const chain = new SaveChain(
      () => (++n === 1 ? Promise.reject({ code: 'InvalidInput', message: 'API-URL muss mit https:// beginnen.' }) : Promise.resolve(stored)),
      { started: () => log.push('started'), saved: () => log.push('saved'), failed: () => log.push('failed') },
    );
    await chain.save({});
    await chain.save({});
    expect(log).toEqual(['started', 'failed', 'started', 'saved']);
  });
});

test.each<[string | null, string | null, string]>([
  ['Anna Berg', 'x@y.de', 'AB'],
  [null, 'anna.berg@kanzlei.de', 'AB'],
  [null, null, 'Q'],
  ['  mia  ', null, 'M'],
  ['émile zola', null, 'ÉZ'],
])('initials of %s / %s are %s', (name, email, expected) => {
  expect(initials(name, email)).toBe(expected);
});

test.each<[string, string]>([
  ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15', 'Linux'],
  ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', 'Windows 10+'],
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15', 'macOS 14.4+'],
])('platform of %s', (ua, label) => {
  expect(platformLabel(ua)).toBe(label);
});

test('update descriptions follow the status', () => {
  expect(
    [
      { kind: 'idle' },
      { kind: 'checking' },
      { kind: 'available', version: '0.2.0', notes: null },
      { kind: 'downloading', downloaded: 1, total: null },
      { kind: 'installing' },
      { kind: 'uptodate' },
      { kind: 'error', message: 'offline' },
    ].map((s) => updateDescription(s as Parameters<typeof updateDescription>[0])),
  ).toEqual([
    'Quorvel prüft beim Start automatisch nach Updates.',
    'Wird geprüft …',
    'Update auf 0.2.0 verfügbar.',
    'Wird geladen …',
    'Wird installiert …',
    'Sie verwenden die aktuelle Version.',
    'Update-Prüfung fehlgeschlagen: offline',
  ]);
});
