import { describe, expect, test } from 'vitest';
import { commands, ok, quietLibrary, refused, signedIn, signedOut, storedSettings, update } from './frame-fixtures';
import { useRig, type Answers, type PageRig } from './rig';

const rig = useRig();

const devices = [
  { id: 'Eingebautes Mikrofon', name: 'Eingebautes Mikrofon', isDefault: true },
  { id: 'USB Headset', name: 'USB Headset', isDefault: false },
];

interface SettingsPage extends PageRig {
  /** The commands posted since the tray asked for the settings, in order. */
  sinceOpened(): Promise<string[]>;
}

/** Signs in, opens the settings from the tray over the loaded library and waits for the loaded panes. */
async function openSettings(answers: Answers = {}): Promise<SettingsPage> {
  const p = await rig.open({
    answers: {
      auth_status: ok(signedIn),
      ...quietLibrary,
      settings_get_all: ok(storedSettings),
      list_input_devices: ok(devices),
      'plugin:app|version': ok('0.1.123'),
      'plugin:updater|check': ok(null),
      ...answers,
    },
  });
  await p.page.locator('.main .list-empty').waitFor();
  const before = (await p.calls()).length;
  await p.emit('tray:open_settings');
  await p.page.locator('.setwin h2').waitFor();
  return { ...p, sinceOpened: async () => commands((await p.calls()).slice(before)) };
}

const pane = (p: PageRig) => p.page.locator('.set-pane');
const updates = async (p: PageRig) => (await p.calls()).filter((c) => c.startsWith('{"cmd":"settings_update"'));
const sentWith = (changes: Record<string, unknown>) => {
  const { enableCalendarPrompts: _, ...eight } = { ...storedSettings, ...changes };
  return JSON.stringify({ cmd: 'settings_update', args: { updates: eight } });
};

describe('settings view', () => {
  test('opens from the tray with every pane and its texts', async () => {
    // A microphone that is gone and a retention that is no choice: both selects show none.
    const p = await openSettings({
      settings_get_all: ok({ ...storedSettings, defaultInputDevice: 'Altes Headset', localRetentionDays: 10 }),
    });
    expect((await p.sinceOpened()).filter((c) => !c.startsWith('plugin:'))).toEqual([
      'settings_get_all',
      'list_input_devices',
    ]);
    expect(await p.page.locator('.set-side').innerText()).toBe('EINSTELLUNGEN\n×\nAufnahme\nKonto\nKürzel\nErweitert');
    expect(await p.page.getByRole('navigation', { name: 'Einstellungen' }).isVisible()).toBe(true);
    expect(await pane(p).innerText()).toBe(
      [
        'Aufnahme',
        'Mikrofon\nEingangsgerät für gesprochenes Wort.\nSystem-Standard\nEingebautes Mikrofon (Standard)\nUSB Headset',
        'Systemton aufnehmen\nFür Zoom, Teams & Meet.',
        'Bei Stille automatisch beenden\nBeendet die Aufnahme nach einigen Minuten ohne Ton (Mikrofon und Systemton). Kurz vorher erscheint eine Warnung zum Weiteraufnehmen.',
        'Stille-Dauer\nWie lange Stille anhalten muss, bevor beendet wird.\n2 Minuten\n3 Minuten\n5 Minuten',
        'Lokale Kopie nach Upload löschen\nNach bestätigtem Upload wird die WAV-Datei vom Gerät entfernt.',
        'Lokale Aufbewahrung\nWie lange nicht-hochgeladene Aufnahmen lokal verbleiben.\n1 Tag\n7 Tage\n14 Tage\n30 Tage\nUnbegrenzt',
      ].join('\n'),
    );
    const chosen = (label: string) => p.page.getByLabel(label, { exact: true }).evaluate((s: HTMLSelectElement) => s.selectedIndex);
    expect([await chosen('Mikrofon'), await chosen('Stille-Dauer'), await chosen('Lokale Aufbewahrung')]).toEqual([-1, 1, -1]);
    expect(await p.page.getByRole('button', { name: 'Systemton aufnehmen' }).getAttribute('aria-pressed')).toBe('true');

    await p.page.getByRole('button', { name: 'Konto' }).click();
    expect(await pane(p).innerText()).toBe(
      'Konto\nAB\nanna.berg@kanzlei-berg.de\nanna.berg@kanzlei-berg.de\nAbmelden\n' +
        'Abmelden und lokale Daten löschen\nEntfernt Aufnahmen, Notizen, Mandanten- und Teilnehmerdaten sowie Protokolle von diesem Gerät. Bereits hochgeladene Aufnahmen bleiben im Dashboard erhalten — noch nicht hochgeladene gehen verloren.\nDaten löschen\n' +
        'Workspace\nKanzlei Berg & Partner',
    );
    await p.page.getByRole('button', { name: 'Kürzel' }).click();
    expect(await pane(p).innerText()).toBe('Kürzel\nAufnahme starten / beenden\nGlobal — funktioniert in jeder App.\nSuper\n⇧\n0');
    await p.page.getByRole('button', { name: 'Erweitert' }).click();
    expect(await pane(p).innerText()).toBe(
      'Erweitert\nSpeicherort lokaler Aufnahmen\n~/.local/share/com.quorvel.desktop\n' +
        'Uploads nach Neustart fortsetzen\nAufnahmen aus früheren Sitzungen werden beim Start gesucht.\n' +
        'Updates\nSie verwenden die aktuelle Version.\nNach Updates suchen\n' +
        'Version\n0.1.123 · Linux',
    );
    expect(await p.page.getByRole('button', { name: 'Erweitert' }).getAttribute('aria-current')).toBe('page');
    expect(await p.page.getByRole('button', { name: 'Uploads fortsetzen (immer aktiv)' }).isDisabled()).toBe(true);

    await p.page.getByRole('button', { name: 'Schließen' }).click();
    await p.page.locator('.setwin').waitFor({ state: 'detached' });
  });

  test('a switch saves the eight keys at once; turning off the silence stop hides its duration', async () => {
    const p = await openSettings({
      settings_update: [ok({ ...storedSettings, autoStopOnSilence: false }), ok({ ...storedSettings, autoStopOnSilence: false, localRetentionDays: 30 })],
    });
    const silence = p.page.getByRole('button', { name: 'Bei Stille automatisch beenden' });
    await silence.click();
    await expect.poll(() => updates(p)).toEqual([sentWith({ autoStopOnSilence: false })]);
    expect(await silence.getAttribute('aria-pressed')).toBe('false');
    expect(await pane(p).getByText('Stille-Dauer').count()).toBe(0);

    await p.page.getByLabel('Lokale Aufbewahrung').selectOption('30 Tage');
    await expect.poll(async () => (await updates(p)).at(-1)).toBe(sentWith({ autoStopOnSilence: false, localRetentionDays: 30 }));
  });

  test('saves go out one after another, and an earlier reply never shows over a later change', async () => {
    const p = await openSettings({ settings_update: { hold: true } });
    const retention = p.page.getByLabel('Lokale Aufbewahrung');
    await retention.selectOption('14 Tage');
    await retention.selectOption('30 Tage');
    await expect.poll(() => updates(p)).toEqual([sentWith({ localRetentionDays: 14 })]);
    await p.release('settings_update', ok({ ...storedSettings, localRetentionDays: 14 }));
    await expect.poll(() => updates(p)).toHaveLength(2);
    expect(await retention.inputValue()).toBe('30');
    expect((await updates(p))[1]).toBe(sentWith({ localRetentionDays: 30 }));
    await p.release('settings_update', ok({ ...storedSettings, localRetentionDays: 30 }));
    expect(await retention.inputValue()).toBe('30');
  });

  test("a refused save shows the host's text and the next save clears it", async () => {
    const message = 'API-URL muss mit https:// beginnen.';
    const p = await openSettings({
      settings_update: [refused({ code: 'InvalidInput', message }), ok({ ...storedSettings, captureSystemAudio: true })],
    });
    const systemAudio = p.page.getByRole('button', { name: 'Systemton aufnehmen' });
    await systemAudio.click();
    await expect.poll(() => p.page.locator('.set-err').innerText()).toBe(message);
    expect(await systemAudio.getAttribute('aria-pressed')).toBe('false');
    await systemAudio.click();
    await p.page.locator('.set-err').waitFor({ state: 'detached' });
  });

  test('a failed load keeps the placeholder with the error under it', async () => {
    const p = await rig.open({
      answers: {
        auth_status: ok(signedIn),
        ...quietLibrary,
        settings_get_all: ok(storedSettings),
        list_input_devices: refused({ code: 'AudioDeviceUnavailable', message: 'PulseAudio nicht erreichbar' }),
      },
    });
    await p.page.locator('.app-frame').waitFor();
    await p.emit('tray:open_settings');
    await expect.poll(() => p.page.locator('.set-err').innerText()).toBe('PulseAudio nicht erreichbar');
    await p.page.clock.runFor(1000);
    expect(await p.page.locator('.set-pane .skel__bar').count()).toBe(5);
    await p.page.getByRole('button', { name: 'Konto' }).click();
    expect(await p.page.locator('.set-pane h2').count()).toBe(0);
  });

  test('data removal asks first, then signs out', async () => {
    const p = await openSettings({
      auth_status: [ok(signedIn), ok(signedOut)],
      auth_logout_and_wipe: { hold: true },
    });
    await p.page.getByRole('button', { name: 'Konto' }).click();
    await p.page.getByRole('button', { name: 'Daten löschen' }).click();
    await p.page.getByRole('button', { name: 'Abbrechen' }).click();
    expect(await p.page.getByRole('button', { name: 'Endgültig löschen' }).count()).toBe(0);
    expect(commands(await p.calls())).not.toContain('auth_logout_and_wipe');

    await p.page.getByRole('button', { name: 'Daten löschen' }).click();
    await p.page.getByRole('button', { name: 'Endgültig löschen' }).click();
    const wiping = p.page.getByRole('button', { name: 'Wird gelöscht …' });
    expect(await wiping.isDisabled()).toBe(true);
    expect(await p.page.getByRole('button', { name: 'Abbrechen' }).isDisabled()).toBe(true);
    await p.release('auth_logout_and_wipe', ok({ wiped: true }));
    await p.page.locator('.ob-window').waitFor();
    expect(commands(await p.calls()).slice(-2)).toEqual(['auth_logout_and_wipe', 'auth_status']);
  });

  test('data removal that left audio files on the disk says so and stays', async () => {
    const left =
      'Abgemeldet und lokale Daten gelöscht, aber 2 Audiodatei(en) konnten nicht entfernt werden. Sie werden beim nächsten Start entfernt.';
    const p = await openSettings({ auth_logout_and_wipe: refused({ code: 'IoError', message: left }) });
    await p.page.getByRole('button', { name: 'Konto' }).click();
    await p.page.getByRole('button', { name: 'Daten löschen' }).click();
    await p.page.getByRole('button', { name: 'Endgültig löschen' }).click();
    await expect.poll(() => p.page.locator('.set-err').innerText()).toBe(left);
    expect(await p.page.locator('.set-err').getAttribute('role')).toBe('alert');
    expect(await p.page.locator('.setwin').isVisible()).toBe(true);
    expect(await p.sinceOpened()).not.toContain('auth_status');
  });

  test('sign-out shows the sign-in card; a refused one changes nothing', async () => {
    const p = await openSettings({ auth_logout: [refused({ code: 'Internal', message: 'keyring locked' }), ok(null)] });
    await p.page.getByRole('button', { name: 'Konto' }).click();
    await p.page.getByRole('button', { name: 'Abmelden', exact: true }).click();
    await expect.poll(async () => commands(await p.calls())).toContain('auth_logout');
    expect(await p.page.locator('.set-err').count()).toBe(0);
    expect(await p.page.locator('.setwin').isVisible()).toBe(true);
    await p.page.getByRole('button', { name: 'Abmelden', exact: true }).click();
    await p.page.locator('.ob-window').waitFor();
  });

  test('the update row follows the check', async () => {
    const p = await openSettings({ 'plugin:updater|check': [{ hold: true }, ok(update)] });
    await p.page.getByRole('button', { name: 'Erweitert' }).click();
    const row = p.page.locator('.srow', { hasText: 'Updates' });
    const button = p.page.getByRole('button', { name: 'Nach Updates suchen' });
    expect(await row.locator('.desc').innerText()).toBe('Wird geprüft …');
    expect(await button.isDisabled()).toBe(true);
    await p.release('plugin:updater|check', refused('endpoint unreachable'));
    await expect.poll(() => row.locator('.desc').innerText()).toBe('Quorvel prüft beim Start automatisch nach Updates.');
    await button.click();
    await expect.poll(() => row.locator('.desc').innerText()).toBe('Update auf 0.2.0 verfügbar.');
    expect(await p.page.locator('.updbar').isVisible()).toBe(true);
  });
});
