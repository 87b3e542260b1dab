import { describe, expect, test } from 'vitest';
import { quietLibrary, signedIn, signedOut, storedSettings } from './frame-fixtures';
import { buildViews } from './probe-build';
import { useRig, type Answers, type Envelope, type PageRig } from './rig';
import { item, ok, openLibrary, quietHost, refused, RUNNING, WINDOW_SIZES } from './views-fixture';

const rig = useRig(buildViews);

/** The focused element as the user would name it: a field, a button, a row or the list. */
const focused = (p: PageRig) =>
  p.page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    if (e.matches('.v-row')) return `row ${e.querySelector('.v-row__title')?.textContent}`;
    if (e.matches('.listbox')) return 'list';
    if (e.matches('.detail-scroll')) return 'content';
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

/** A summary longer than the window: its content scrolls. */
const LONG_SUMMARY = ok({
  contentMarkdown: '',
  isEdited: false,
  contentStructured: {
    summary_markdown: 'Erstgespräch zur Klage.',
    sections: Array.from({ length: 12 }, (_, i) => ({ heading: `Thema ${i + 1}`, points: ['Erster Punkt', 'Zweiter Punkt'] })),
    action_items: [],
  },
});

/** The whole page, signed in, with a processed recording in the library, opened by a click on its row. */
async function detailByClick(answers: Answers = {}) {
  const p = await rig.open({
    answers: { auth_status: ok(signedIn), ...quietLibrary, recordings_list: ok([OTHER]), recording_summary: LONG_SUMMARY, ...answers },
  });
  await p.page.getByRole('button', { name: /Erstgespräch/ }).click();
  await p.page.locator('.detail .smdoc').waitFor();
  return p;
}

/** The whole page, signed in, its settings opened from the library by a click or by Enter. */
async function settingsFrom(how: 'click' | 'Enter', answers: Answers = {}) {
  const p = await rig.open({
    answers: { auth_status: ok(signedIn), ...quietLibrary, settings_get_all: ok(storedSettings), list_input_devices: ok([]), ...answers },
  });
  const gear = p.page.getByRole('button', { name: 'Einstellungen' });
  if (how === 'click') await gear.click();
  else {
    await gear.focus();
    await p.page.keyboard.press('Enter');
  }
  await p.page.locator('.setwin').waitFor();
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
  /** Whether the engine marks the focus as the keyboard's, where that is part of the case. */
  marked?: boolean;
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
      await p.emit('recording:awaiting_consent', 'l2');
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
  { name: 'the settings opened by Enter: their first pane', act: () => settingsFrom('Enter'), focus: 'button Aufnahme', marked: true },
  { name: 'the settings opened by a click: their first pane', act: () => settingsFrom('click'), focus: 'button Aufnahme', marked: false },
  {
    name: 'the settings closed by "Schließen": the way into them',
    async act() {
      const p = await settingsFrom('click');
      await p.page.getByRole('button', { name: 'Schließen' }).click();
      await p.page.locator('.main').waitFor();
      return p;
    },
    focus: 'button Einstellungen',
  },
  {
    name: 'the settings closed by Enter on "Schließen": the way into them, marked',
    async act() {
      const p = await settingsFrom('Enter');
      await p.page.keyboard.press('Shift+Tab');
      await expect.poll(() => focused(p)).toBe('button Schließen');
      await p.page.keyboard.press('Enter');
      await p.page.locator('.main').waitFor();
      return p;
    },
    focus: 'button Einstellungen',
    marked: true,
  },
  {
    name: 'signed in again with the settings open at the sign-out: the settings',
    async act() {
      const p = await settingsFrom('click', { auth_logout: ok(null), auth_request_magic_link: ok(null), auth_verify_magic_link: ok(null) });
      await p.page.getByRole('button', { name: 'Konto' }).click();
      await p.page.getByRole('button', { name: 'Abmelden' }).click();
      await p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.de');
      await p.page.keyboard.press('Enter');
      await p.page.getByLabel('Token aus der E-Mail').fill('abc123');
      await p.page.keyboard.press('Enter');
      await p.page.locator('.setwin').waitFor();
      return p;
    },
    focus: 'button Aufnahme',
  },
  { name: 'a recording opened by a click on its row: its content', act: () => detailByClick(), focus: 'content', marked: false },
  {
    name: 'its question sent by its button: the question field',
    async act() {
      const p = await detailByClick({ recording_ask: { hold: true } });
      await p.page.getByLabel('Frage').fill('Welche Fristen?');
      await p.page.getByRole('button', { name: 'Fragen' }).click();
      await p.page.getByText('Antwort wird erstellt …').waitFor();
      return p;
    },
    focus: 'textarea Frage',
  },
  {
    name: 'stopped from outside the page after a mouse press: the row, marked',
    async act() {
      const p = await openLibrary(rig, quietHost({ recording_current: ok(RUNNING), recording_update_metadata: ok(null) }));
      await p.page.getByRole('button', { name: 'Einwilligung bestätigen' }).click();
      await expect.poll(() => focused(p)).toBe('button Ändern');
      await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:stopped');
      // The shortcut or the tray: the host stops the recording and reports it.
      await p.setAnswer('recording_current', ok(null));
      await p.setAnswer('recordings_list', ok([item('new', { status: 'uploading', localId: RUNNING.id, title: 'Neu' })]));
      await p.emit('recording:stopped', RUNNING.id);
      return p;
    },
    focus: 'row Neu',
    marked: true,
  },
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
    if (c.marked !== undefined) expect(await p.page.evaluate(() => document.activeElement!.matches(':focus-visible'))).toBe(c.marked);
  });
});

// A stop from outside the page (the shortcut, the tray, the silence) asks for the consent; Escape
// closes the dialog, and the focus goes to the recording's row, whatever held it when it came.
describe('the consent dialog of a stop from outside, closed by Escape', () => {
  const STOPPED = { ...WAITING, localId: RUNNING.id };
  const before = [
    { name: 'after a click on the word mark', running: false, press: '.wordmark' },
    { name: 'after a click beside the library\'s controls', running: false, press: '.topbar' },
    { name: 'after a click beside the recording view\'s controls', running: true, press: '.rec-scroll' },
    { name: 'with the recording\'s title focused', running: true, press: null },
  ];
  const cases = WINDOW_SIZES.flatMap((size) => before.map((b) => ({ ...b, ...size })));
  test.each(cases)('$name, at $width×$height: the row', async (c) => {
    const p = await openLibrary(
      rig,
      quietHost({ recordings_list: ok([OTHER]), recording_current: ok(c.running ? RUNNING : null), recording_update_metadata: ok(null) }),
    );
    await p.page.setViewportSize({ width: c.width, height: c.height });
    await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:awaiting_consent');
    if (c.press) {
      await p.page.locator(c.press).click({ position: { x: 2, y: 2 } });
      await expect.poll(() => focused(p)).toBe('body');
    } else {
      await p.page.getByRole('textbox', { name: 'Titel' }).click();
      await expect.poll(() => focused(p)).toBe('field Titel');
    }
    await p.setAnswer('recording_current', ok(null));
    await p.setAnswer('recordings_list', ok([OTHER, STOPPED]));
    await p.emit('recording:stopped', RUNNING.id);
    await p.emit('recording:awaiting_consent', RUNNING.id);
    await p.page.getByRole('dialog').waitFor();
    await expect.poll(() => focused(p)).toBe('button 1');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => p.page.getByRole('dialog').count()).toBe(0);
    await expect.poll(() => focused(p)).toBe('row Jour fixe');
  });
});

// The settings, opened from the tray over a running recording and closed: the recording view's place.
describe('the settings opened from the tray over a recording, closed by "Schließen"', () => {
  test.each(WINDOW_SIZES)('at $width×$height: the recording view\'s title, with what was typed', async (size) => {
    const p = await rig.open({
      answers: {
        auth_status: ok(signedIn),
        ...quietLibrary,
        recording_current: ok(RUNNING),
        recording_update_metadata: ok(null),
        settings_get_all: ok(storedSettings),
        list_input_devices: ok([]),
      },
    });
    await p.page.setViewportSize(size);
    await p.page.locator('.rec').waitFor();
    await expect.poll(async () => (await p.calls()).some((c) => c.includes('tray:open_settings'))).toBe(true);
    await p.page.getByRole('textbox', { name: 'Titel' }).fill('Erstgespräch');
    await p.page.locator('.rec-scroll').click({ position: { x: 5, y: 5 } });
    await p.emit('tray:open_settings');
    await p.page.locator('.setwin').waitFor();
    await p.page.getByRole('button', { name: 'Schließen' }).click();
    await p.page.locator('.rec').waitFor();
    await expect.poll(() => focused(p)).toBe('field Titel');
    // What was typed before is still there, and goes with the next save.
    expect(await p.page.getByRole('textbox', { name: 'Titel' }).inputValue()).toBe('Erstgespräch');
  });
});

describe('a reader of a recording opened by a click', () => {
  test('scrolls it with Space, reaches "Zurück" with the next Tab and goes back to its row with Escape', async () => {
    const p = await detailByClick();
    await expect.poll(() => focused(p)).toBe('content');
    const scrolled = () => p.page.locator('.detail-scroll').evaluate((e) => e.scrollTop);
    expect(await scrolled()).toBe(0);
    await p.page.keyboard.press(' ');
    await expect.poll(scrolled).toBeGreaterThan(0);
    expect(await p.page.locator('.detail').count()).toBe(1);
    await p.page.keyboard.press('Tab');
    await expect.poll(() => focused(p)).toBe('button Zurück');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => focused(p)).toBe('row Erstgespräch');
  });

  // Visible: below the header held at the top of the scrolling content and above its end.
  const shown = (p: PageRig, selector: string) =>
    p.page.evaluate((selector) => {
      const e = document.querySelector(selector)!.getBoundingClientRect();
      const area = document.querySelector('.detail-scroll')!.getBoundingClientRect();
      const head = document.querySelector('.detail .topbar')!.getBoundingClientRect();
      return e.top >= head.bottom - 0.5 && e.bottom <= Math.min(area.bottom, innerHeight) + 0.5;
    }, selector);

  test.each(WINDOW_SIZES)('keeps the question field and the newest answer in view at $width×$height', async (size) => {
    const answer = Array.from({ length: 5 }, (_, i) => `Zeile ${i + 1} der Antwort.`).join('\n');
    const p = await detailByClick({ recording_ask: ok({ answer, citations: [], retrieved: 0 }) });
    await p.page.setViewportSize(size);
    const field = p.page.getByLabel('Frage');
    for (const question of ['Welche Fristen?', 'Und wer klagt?']) {
      await field.fill(question);
      await field.press('Enter');
      await expect.poll(() => p.page.locator('.ask-turn').filter({ hasText: question }).count()).toBe(1);
      await expect.poll(() => focused(p)).toBe('textarea Frage');
      await expect.poll(() => shown(p, '.ask-textarea')).toBe(true);
      await expect.poll(() => shown(p, '.ask-turn:last-child')).toBe(true);
    }
  });
});

// A screen reader tells what takes the focus, not an alert that appears: why a recording ended by
// itself is in what the focus lands on, the consent dialog's description or, with no dialog to
// come, the notice itself; the row the focus comes back to names its recording and its state.
describe('a recording that ended by itself', () => {
  const SAVED = 'Was bis dahin aufgenommen wurde, ist gespeichert.';
  const ends = [
    { reason: 'silence', error: '', text: `Die Aufnahme wurde beendet, weil längere Zeit Stille war. ${SAVED}` },
    { reason: 'disk_full', error: 'write_sample: No space left on device (os error 28)', text: `Die Aufnahme wurde beendet, weil der Speicherplatz voll ist. ${SAVED}` },
    { reason: 'size_limit', error: '', text: `Die Aufnahme wurde beendet, weil ihre Datei die größte mögliche Länge erreicht hat. ${SAVED}` },
    { reason: 'microphone_lost', error: 'stream ended', text: `Die Aufnahme wurde beendet, weil das Mikrofon nicht mehr verfügbar ist. ${SAVED}` },
    { reason: 'write_failed', error: 'EIO', text: `Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (EIO). ${SAVED}` },
  ];
  const STOPPED = { ...WAITING, localId: RUNNING.id };

  /** The recording view with its title focused, ended by itself for `reason`; the list then shows `after`. */
  async function endedBy(end: { reason: string; error: string }, after: unknown[], size = WINDOW_SIZES[0]) {
    const p = await openLibrary(
      rig,
      quietHost({ recordings_list: ok([OTHER]), recording_current: ok(RUNNING), recording_update_metadata: ok(null) }),
    );
    await p.page.setViewportSize(size);
    await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:interrupted');
    await p.page.getByRole('textbox', { name: 'Titel' }).click();
    await p.setAnswer('recording_current', ok(null));
    await p.setAnswer('recordings_list', ok(after));
    await p.emit('recording:stopped', RUNNING.id);
    await p.emit('recording:interrupted', { id: RUNNING.id, ...end });
    return p;
  }
  const isFocused = (l: ReturnType<PageRig['page']['locator']>) => l.evaluate((e) => e === document.activeElement);

  test.each(ends)('by $reason: the consent dialog is described by why, Escape names the row', async (end) => {
    const p = await endedBy(end, [OTHER, STOPPED]);
    await p.emit('recording:awaiting_consent', RUNNING.id);
    const dialog = p.page.getByRole('dialog', { name: 'Einwilligung dokumentieren', description: end.text, exact: true });
    await expect.poll(() => dialog.count()).toBe(1);
    await expect.poll(() => focused(p)).toBe('button 1');
    await p.page.keyboard.press('Escape');
    const row = p.page.getByRole('group', { name: 'Jour fixe, Einwilligung ausstehend', exact: true });
    await expect.poll(() => row.count()).toBe(1);
    await expect.poll(() => isFocused(row)).toBe(true);
  });

  const FAILED = { ...STOPPED, status: 'failed', consentPending: false, title: null, errorMessage: 'Die Datei fehlt.' };
  const without = WINDOW_SIZES.flatMap((size) => [
    { name: 'the file deleted', end: { reason: 'file_lost', error: 'gone', text: 'Die Aufnahme wurde beendet, weil ihre Datei während der Aufnahme gelöscht wurde. Was aufgenommen wurde, ist verloren.' }, after: FAILED, size },
    { name: 'consented in the view, by silence', end: ends[0], after: { ...STOPPED, status: 'uploading', consentPending: false }, size },
  ]);
  test.each(without)('with no dialog to follow ($name, at $size.width×$size.height): the focus is on the notice', async (c) => {
    const p = await endedBy(c.end, [c.after, OTHER]);
    const notice = p.page.getByRole('alert', { name: c.end.text, exact: true });
    await expect.poll(() => notice.count()).toBe(1);
    await expect.poll(() => isFocused(notice)).toBe(true);
    await p.page.clock.runFor(8000);
    expect(await p.page.getByRole('dialog').count()).toBe(0);
    expect(await isFocused(notice)).toBe(true);
  });

  test('a failed local row that does not open is named by its recording and state, described by its reason', async () => {
    const p = await openLibrary(rig, quietHost({ recordings_list: ok([OTHER, FAILED]) }));
    const row = p.page.getByRole('group', { name: 'Unbenannte Aufnahme, Fehlgeschlagen', description: 'Die Datei fehlt.', exact: true });
    await expect.poll(() => row.count()).toBe(1);
  });
});
