import { expect, test } from 'vitest';
import { errorText, isFilesLeft, isNotAuthenticated } from './errors';

test.each<[unknown, string]>([
  [{ code: 'NotAuthenticated' }, 'NotAuthenticated'],
  [{ code: 'Internal', message: 'no active recording' }, 'no active recording'],
  [{ code: 'InvalidInput', message: '' }, 'InvalidInput'],
  ['unknown command: foo', 'unknown command: foo'],
  [new Error('the host bridge is not available'), 'the host bridge is not available'],
  [{ message: 42, code: 'IoError' }, 'IoError'],
  [{}, '[object Object]'],
  [null, 'null'],
  [undefined, 'undefined'],
  [404, '404'],
  // The host words a proxy's refusal; the page adds nothing of its own.
  [
    {
      code: 'ProxyRefused',
      message:
        'Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (CONNECT tunnel failed, response 407). Bitte die Proxy-Einstellungen prüfen.',
    },
    'Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (CONNECT tunnel failed, response 407). Bitte die Proxy-Einstellungen prüfen.',
  ],
])('errorText(%j) is %j', (value, text) => {
  expect(errorText(value)).toBe(text);
});

test.each<[unknown, boolean]>([
  [{ code: 'NotAuthenticated' }, true],
  [{ code: 'NotAuthenticated', message: 'x' }, true],
  [{ code: 'Internal', message: 'NotAuthenticated' }, false],
  ['NotAuthenticated', false],
  [null, false],
])('isNotAuthenticated(%j) is %j', (value, expected) => {
  expect(isNotAuthenticated(value)).toBe(expected);
});

test.each<[unknown, boolean]>([
  [{ code: 'IoError', message: 'Die Aufnahme wurde gelöscht, aber ihre Audiodatei konnte nicht entfernt werden.' }, true],
  [{ code: 'DatabaseError', message: 'database is locked' }, false],
  ['IoError', false],
  [null, false],
])('isFilesLeft(%j) is %j', (value, expected) => {
  expect(isFilesLeft(value)).toBe(expected);
});
