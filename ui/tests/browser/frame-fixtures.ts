// Host values shared by the frame, update and settings tests.
import type { Envelope } from './rig';

export const ok = (value: unknown): Envelope => ({ ok: true, value });
export const refused = (error: unknown): Envelope => ({ ok: false, error });

export const tenant = { id: 't1', name: 'Kanzlei Berg & Partner' };
export const signedIn = {
  authenticated: true,
  user: { id: 'u1', email: 'anna.berg@kanzlei-berg.de', displayName: null, tenant },
  tenant,
};
export const signedOut = { authenticated: false, user: null, tenant: null };

export const update = {
  rid: 7,
  currentVersion: '0.1.123',
  version: '0.2.0',
  date: '2026-12-01T09:00:00Z',
  body: 'Schnellere Uploads',
  rawJson: {},
};

/** The command named in each posted call, in order. */
export const commands = (calls: string[]) => calls.map((c) => JSON.parse(c).cmd as string);
