import { describe, expect, test } from 'vitest';
import { quietLibrary, signedIn, signedOut, storedSettings } from './frame-fixtures';
import { buildViews } from './probe-build';
import { useRig, type Envelope, type PageRig } from './rig';
import { item, ok, openLibrary, quietHost, refused, RUNNING } from './views-fixture';

const rig = useRig(buildViews);

/** The focused element as the user would name it: a field, a button, a row or the list. */
const focused = (p: PageRig) =>
  p.page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    if (e.matches('.v-row')) return `row ${e.querySelector('.v-row__title')?.textContent}`;
    if (e.matches('.listbox')) return 'list';
    if (e.matches('input')) return `field ${e.id || e.getAttribute('aria-label')}`;
    return `${e.tagName.toLowerCase()} ${e.getAttribute('aria-label') ?? e.textContent?.trim()}`;
  });

const WAITING = item('wait', { status: 'awaiting_consent', localId: 'l2', consentPending: true, title: 'Jour fixe' });
const UPLOADING = { ...WAITING, status: 'uploading', consentPending: false };
const OTHER = item('done', { status: 'completed', localId: 'l1', remoteId: 'r1', canOpen: true, title: 'Erstgespräch' });

/** The library with the consent dialog open from the row's button, pressed by keyboard. */
async function consentFromRow(afterConfirm: unknown[]) {
  const p = await openLibrary(rig, quietHost({ recordings_list: ok([OTHER, WAITING]), recording_confirm_consent: ok(null) }));
  const button = p.page.getByRole('button', { name: 'Einwilligung dokumentieren' });
  await button.focus();
  await p.page.keyboard.press('Enter');
  await p.page.getByRole('dialog').waitFor();
  await p.setAnswer('recordings_list', ok(afterConfirm));
  return p;
}

/** The recording view of a consented recording with nobody listed: stopping asks the question. */
async function speakerQuestion(stop: Envelope) {
  const p = await openLibrary(rig, quietHost({ recording_current: ok(RUNNING), recording_update_metadata: ok(null), recording_stop: stop }));
  await p.page.getByRole('button', { name: 'Einwilligung bestätigen' }).click();
  await p.page.getByRole('button', { name: 'Aufnahme beenden' }).click();
  await p.page.getByRole('dialog', { name: 'Anzahl Sprecher' }).waitFor();
  return p;
}

async function signIn(verify: Envelope, status: Envelope | Envelope[] = ok(signedOut)) {
  const p = await rig.open({
    answers: { auth_status: status, auth_request_magic_link: ok(null), auth_verify_magic_link: verify, ...quietLibrary },
  });
  await p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.de');
  await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
  await p.page.getByLabel('Token aus der E-Mail').waitFor();
  return p;
}

/** The settings' account pane, opened from the tray, and the wipe row's buttons clicked in turn. */
async function account(...presses: string[]) {
  const p = await rig.open({
    answers: {
      auth_status: ok(signedIn),
      ...quietLibrary,
      settings_get_all: ok(storedSettings),
      list_input_devices: ok([]),
      auth_logout_and_wipe: { hold: true },
      auth_logout: ok(null),
    },
  });
  await p.page.locator('.main .list-empty').waitFor();
  await p.emit('tray:open_settings');
  await p.page.getByRole('button', { name: 'Konto' }).click();
  for (const name of presses) await p.page.getByRole('button', { name }).click();
  return p;
}

/** The whole page, signed in, with a processed recording in the library, opened by Enter on its row. */
async function detailByKey() {
  const p = await rig.open({
    answers: {
      auth_status: ok(signedIn),
      ...quietLibrary,
      recordings_list: ok([OTHER]),
      recording_summary: refused({ code: 'ApiError', message: 'not found' }),
    },
  });
  await p.page.getByRole('button', { name: /Erstgespräch/ }).focus();
  await p.page.keyboard.press('Enter');
  await p.page.locator('.detail').waitFor();
  return p;
}

/** The same, closed again by `key`: Escape, or Enter on "Zurück", which has the focus. */
async function detailClosedBy(key: string) {
  const p = await detailByKey();
  await p.page.keyboard.press(key);
  await p.page.locator('.main').waitFor();
  return p;
}

/** The recording view of a running recording, its consent confirmed by keyboard. */
async function consentInView() {
  const p = await openLibrary(rig, quietHost({ recording_current: ok(RUNNING), recording_update_metadata: ok(null) }));
  await p.page.getByRole('button', { name: 'Einwilligung bestätigen' }).focus();
  await p.page.keyboard.press('Enter');
  await p.page.locator('.consent__ok').waitFor();
  return p;
}

interface Case {
  name: string;
  /** Opens the view and does what takes the focused control away; resolves with the page. */
  act(): Promise<PageRig>;
  focus: string;
}

const CASES: Case[] = [
  {
    name: 'consent confirmed: the row, its button gone',
    async act() {
      const p = await consentFromRow([OTHER, UPLOADING]);
      await p.page.getByRole('button', { name: 'Bestätigen & hochladen' }).click();
      await expect.poll(() => p.page.getByRole('dialog').count()).toBe(0);
      return p;
    },
    focus: 'row Jour fixe',
  },
  {
    name: 'consent confirmed, the row gone: the list',
    async act() {
      const p = await consentFromRow([OTHER]);
      await p.page.getByRole('button', { name: 'Bestätigen & hochladen' }).focus();
      await p.page.keyboard.press('Enter');
      await expect.poll(() => p.page.locator('.main .v-row').count()).toBe(1);
      return p;
    },
    focus: 'list',
  },
  {
    name: 'consent asked by the host after a stop, cancelled: the row',
    async act() {
      const p = await openLibrary(rig, quietHost({ recordings_list: ok([OTHER, WAITING]) }));
      await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:stopped');
      await p.emit('recording:stopped', 'l2');
      await p.page.getByRole('dialog').waitFor();
      await p.page.getByRole('button', { name: 'Abbrechen' }).click();
      return p;
    },
    focus: 'row Jour fixe',
  },
  {
    name: 'a recording deleted: the list',
    async act() {
      const p = await openLibrary(
        rig,
        quietHost({ recordings_list: [ok([OTHER, WAITING]), ok([OTHER])], 'plugin:dialog|message': ok('Yes'), recording_delete: ok(null) }),
      );
      await p.page.locator('.main .v-row').nth(1).getByRole('button', { name: 'Aufnahme löschen' }).click();
      return p;
    },
    focus: 'list',
  },
  {
    name: 'speaker question answered, the stop refused: the stop button',
    async act() {
      const p = await speakerQuestion({ hold: true });
      await p.page.getByRole('button', { name: '2' }).click();
      await expect.poll(() => p.texts('recording_stop')).toHaveLength(1);
      await p.release('recording_stop', refused({ code: 'RecordingError', message: 'device busy' }));
      return p;
    },
    focus: 'button Aufnahme beenden',
  },
  {
    name: 'speaker question answered, the recording stopped: its row',
    async act() {
      const p = await speakerQuestion(ok(null));
      await p.page.keyboard.press('Enter');
      await p.page.locator('.main').waitFor();
      await p.setAnswer('recording_current', ok(null));
      await p.setAnswer('recordings_list', ok([OTHER, item('new', { status: 'uploading', localId: RUNNING.id, title: 'Neu' })]));
      await p.emit('recording:stopped', RUNNING.id);
      return p;
    },
    focus: 'row Neu',
  },
  {
    name: 'link sent: the token field',
    act: () => signIn(ok(null)),
    focus: 'field ob-token',
  },
  {
    name: 'token refused: the token field',
    async act() {
      const p = await signIn(refused({ code: 'NotAuthenticated' }));
      await p.page.getByLabel('Token aus der E-Mail').fill('abc123');
      await p.page.getByRole('button', { name: 'Anmelden' }).click();
      await p.page.locator('.ob-error').waitFor();
      return p;
    },
    focus: 'field ob-token',
  },
  {
    name: 'new link asked for: the address field',
    async act() {
      const p = await signIn(refused({ code: 'NotAuthenticated' }));
      await p.page.getByLabel('Token aus der E-Mail').fill('abc123');
      await p.page.keyboard.press('Enter');
      await p.page.getByRole('button', { name: 'Neuen Link anfordern' }).click();
      return p;
    },
    focus: 'field ob-email',
  },
  {
    name: 'consent confirmed in the recording view: the way to change it',
    act: consentInView,
    focus: 'button Ändern',
  },
  {
    name: 'consent in the recording view changed: the way to confirm it again',
    async act() {
      const p = await consentInView();
      await p.page.keyboard.press('Enter');
      await p.page.locator('.consent__actions').waitFor();
      return p;
    },
    focus: 'button Einwilligung bestätigen',
  },
  {
    name: 'a recording started from the window: its title',
    async act() {
      const p = await openLibrary(rig, quietHost({ recording_start: ok({ recordingId: RUNNING.id }) }));
      await p.page.locator('.main .list-empty').waitFor();
      await p.setAnswer('recording_current', ok(RUNNING));
      await p.page.getByRole('button', { name: 'Aufnahme starten' }).click();
      await p.page.locator('.rec').waitFor();
      return p;
    },
    focus: 'field Titel',
  },
  {
    name: 'at start, signed out: the address field',
    act: () => rig.open({ answers: { auth_status: ok(signedOut) } }),
    focus: 'field ob-email',
  },
  {
    name: 'signed in by a good token: the library',
    async act() {
      const p = await signIn(ok(null), [ok(signedOut), ok(signedIn)]);
      await p.page.getByLabel('Token aus der E-Mail').fill('abc123');
      await p.page.keyboard.press('Enter');
      await p.page.locator('.main').waitFor();
      return p;
    },
    focus: 'list',
  },
  {
    name: 'signed out: the address field',
    async act() {
      const p = await account();
      await p.page.getByRole('button', { name: 'Abmelden' }).click();
      await p.page.locator('.ob-window').waitFor();
      return p;
    },
    focus: 'field ob-email',
  },
  { name: 'a recording opened by Enter on its row: the way back', act: detailByKey, focus: 'button Zurück' },
  { name: 'its detail closed by Escape: its row', act: () => detailClosedBy('Escape'), focus: 'row Erstgespräch' },
  { name: 'its detail closed by "Zurück": its row', act: () => detailClosedBy('Enter'), focus: 'row Erstgespräch' },
  { name: 'data removal asked: its way back', act: () => account('Daten löschen'), focus: 'button Abbrechen' },
  {
    name: 'data removal cancelled: the removal button',
    act: () => account('Daten löschen', 'Abbrechen'),
    focus: 'button Daten löschen',
  },
  {
    name: 'data removal failed: the removal button',
    async act() {
      const p = await account('Daten löschen', 'Endgültig löschen');
      await p.release('auth_logout_and_wipe', refused({ code: 'Internal', message: 'keyring locked' }));
      return p;
    },
    focus: 'button Daten löschen',
  },
];

describe('the focus stays where the user goes on when its control goes', () => {
  test.each(CASES)('$name', async (c) => {
    const p = await c.act();
    await expect.poll(() => focused(p)).toBe(c.focus);
  });
});
