// Host values shared by the frame, update and settings tests.
import type { Envelope } from './rig';

export { downloadMessages, storedSettings, update } from '../../src/test/fixtures';
export { quietLibrary } from './views-fixture';

export const ok = (value: unknown): Envelope => ({ ok: true, value });
export const refused = (error: unknown): Envelope => ({ ok: false, error });

export const tenant = { id: 't1', name: 'Kanzlei Berg & Partner' };
export const signedIn = {
  authenticated: true,
  user: { id: 'u1', email: 'anna.berg@kanzlei-berg.de', displayName: null, tenant },
  tenant,
};
export const signedOut = { authenticated: false, user: null, tenant: null };

/** The command named in each posted call, in order. */
export const commands = (calls: string[]) => calls.map((c) => JSON.parse(c).cmd as string);

