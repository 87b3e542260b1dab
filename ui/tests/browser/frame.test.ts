import { describe, expect, test } from 'vitest';
import { commands, ok, quietLibrary, refused, signedIn, signedOut } from './frame-fixtures';
import { useRig } from './rig';
import { item, RUNNING } from './views-fixture';

const rig = useRig();

const ADDRESS_HINT =
  'Diese E-Mail-Adresse sieht nicht ganz richtig aus — bitte prüfen Sie die Schreibweise (z. B. name@kanzlei.de).';
const TOKEN_REFUSED =
  'Der Code ist ungültig, abgelaufen oder wurde bereits verwendet — etwa wenn der Anmelde-Link zuvor im Browser geöffnet wurde. Fordern Sie einen neuen Link an.';

describe('application frame', () => {
  test('signed out: the sign-in card, after the status read, the three subscriptions and the silent check', async () => {
    const p = await rig.open({ answers: { auth_status: ok(signedOut), open_dashboard: refused({ code: 'ApiError', message: 'offline' }) } });
    const card = p.page.locator('.ob-window');
    await expect.poll(() => card.innerText()).toBe(
      '01 — 01\nQ\nMit Magic-Link anmelden.\n\nWir senden Ihnen einen einmaligen Link an Ihre Kanzlei-Adresse. Kein Passwort, keine Drittanbieter.\n\nE-MAIL-ADRESSE\nMagic-Link senden',
    );
    await expect.poll(async () => commands(await p.calls())).toEqual([
      'auth_status',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:updater|check',
    ]);
    const events = (await p.calls()).slice(1, 4).map((c) => JSON.parse(c).args.event);
    expect(events).toEqual(['tray:open_settings', 'tray:open_dashboard', 'auth:expired']);
    expect(await p.page.getByLabel('E-Mail-Adresse').getAttribute('placeholder')).toBe('name@kanzlei.de');
    expect(await p.page.getByRole('button', { name: 'Magic-Link senden' }).isDisabled()).toBe(true);

    // The tray's dashboard item works on the sign-in card too; its refusal is ignored.
    await p.emit('tray:open_dashboard');
    await expect.poll(async () => commands(await p.calls())).toContain('open_dashboard');
    expect(await card.isVisible()).toBe(true);
  });

  test('a malformed address is trimmed and refused without a call', async () => {
    const p = await rig.open({ answers: { auth_status: ok(signedOut) } });
    const field = p.page.getByLabel('E-Mail-Adresse');
    await field.fill('  anna.berg@kanzlei-berg.d ');
    await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
    expect(await p.page.locator('.ob-error').innerText()).toBe(ADDRESS_HINT);
    expect(await field.inputValue()).toBe('anna.berg@kanzlei-berg.d');
    expect(commands(await p.calls())).not.toContain('auth_request_magic_link');
  });

  test('magic link: the token step, a refused token, back to the address, then signed in', async () => {
    const p = await rig.open({
      answers: {
        auth_status: [ok(signedOut), ok(signedOut), ok(signedIn)],
        auth_request_magic_link: { hold: true },
        auth_verify_magic_link: [refused({ code: 'NotAuthenticated' }), refused({ code: 'ApiError', message: 'Server nicht erreichbar' }), ok(null)],
      },
    });
    await p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.de');
    await p.page.getByLabel('E-Mail-Adresse').press('Enter');
    const sending = p.page.getByRole('button', { name: 'Sende …' });
    await sending.waitFor();
    expect(await sending.isDisabled()).toBe(true);
    await p.release('auth_request_magic_link', ok(null));

    const card = p.page.locator('.ob-window');
    await p.page.getByLabel('Token aus der E-Mail').waitFor();
    expect(await card.locator('.ob-h').innerText()).toBe('Den Link einlösen.');
    expect(await card.locator('.ob-sub').innerText()).toBe(
      'Wir haben einen Link an anna.berg@kanzlei-berg.de geschickt. Öffnen Sie ihn im Browser und fügen Sie den Token aus der URL unten ein.',
    );
    expect(await card.locator('.ob-hint').innerText()).toBe(
      'Keine E-Mail erhalten? Prüfen Sie den Spam-Ordner — oder es besteht für anna.berg@kanzlei-berg.de noch kein Konto.',
    );
    expect(await card.locator('.ob-hint strong').innerText()).toBe('anna.berg@kanzlei-berg.de');

    // A refused token: the fixed text and the way back.
    await p.page.getByLabel('Token aus der E-Mail').fill('  abc123  ');
    await p.page.getByRole('button', { name: 'Anmelden' }).click();
    await expect.poll(() => card.locator('.ob-error').innerText()).toBe(TOKEN_REFUSED);
    expect(await p.page.getByLabel('Token aus der E-Mail').inputValue()).toBe('abc123');
    await p.page.getByRole('button', { name: 'Neuen Link anfordern' }).click();
    expect(await p.page.getByLabel('E-Mail-Adresse').inputValue()).toBe('anna.berg@kanzlei-berg.de');
    expect(await card.locator('.ob-error').count()).toBe(0);

    // Any other refusal shows the host's text.
    await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
    await p.release('auth_request_magic_link', ok(null));
    await p.page.getByLabel('Token aus der E-Mail').fill('def456');
    await p.page.getByLabel('Token aus der E-Mail').press('Enter');
    await expect.poll(() => card.locator('.ob-error').innerText()).toBe('Server nicht erreichbar');

    // Verified, but the status still reads signed out: the token step stays, with no error.
    await p.page.getByRole('button', { name: 'Anmelden' }).click();
    await expect.poll(async () => commands(await p.calls()).filter((c) => c === 'auth_status').length).toBe(2);
    await expect.poll(() => card.locator('.ob-error').count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'Anmelden' }).isEnabled()).toBe(true);

    await p.page.getByRole('button', { name: 'Anmelden' }).click();
    await p.page.locator('.app-frame').waitFor();
    expect(await card.count()).toBe(0);
    const sent = (await p.calls()).filter((c) => /auth_(request|verify)/.test(c));
    expect(sent).toEqual([
      '{"cmd":"auth_request_magic_link","args":{"email":"anna.berg@kanzlei-berg.de"}}',
      '{"cmd":"auth_verify_magic_link","args":{"token":"abc123"}}',
      '{"cmd":"auth_request_magic_link","args":{"email":"anna.berg@kanzlei-berg.de"}}',
      '{"cmd":"auth_verify_magic_link","args":{"token":"def456"}}',
      '{"cmd":"auth_verify_magic_link","args":{"token":"def456"}}',
      '{"cmd":"auth_verify_magic_link","args":{"token":"def456"}}',
    ]);
  });

  // A screen reader reads what takes the focus: an empty field is no wrong entry yet, and the token
  // field, which takes the focus when its step comes, is described by that step.
  test('the sign-in fields are marked invalid only once an address was refused; the token step describes its field', async () => {
    const p = await rig.open({ answers: { auth_status: ok(signedOut), auth_request_magic_link: ok(null) } });
    const email = p.page.getByLabel('E-Mail-Adresse');
    const invalid = (l: typeof email) => l.evaluate((e) => e.matches(':invalid') || e.getAttribute('aria-invalid') === 'true');
    const isFocused = (l: typeof email) => l.evaluate((e) => e === document.activeElement);
    await expect.poll(() => isFocused(email)).toBe(true);
    expect(await invalid(email)).toBe(false);
    await email.press('Enter');
    expect(await invalid(email)).toBe(false);
    await email.fill('anna');
    await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
    await expect.poll(() => invalid(email)).toBe(true);
    await email.fill('anna.berg@kanzlei-berg.de');
    expect(await invalid(email)).toBe(false);
    await email.press('Enter');
    const token = p.page.getByRole('textbox', {
      name: 'Token aus der E-Mail',
      description:
        'Den Link einlösen. Wir haben einen Link an anna.berg@kanzlei-berg.de geschickt. Öffnen Sie ihn im Browser und fügen Sie den Token aus der URL unten ein.',
      exact: true,
    });
    await expect.poll(() => token.count()).toBe(1);
    await expect.poll(() => isFocused(token)).toBe(true);
    expect(await invalid(token)).toBe(false);
    await token.press('Enter');
    expect(commands(await p.calls())).not.toContain('auth_verify_magic_link');
  });

  test('the sign-in card and the library each lie in the page\'s one main landmark', async () => {
    const out = await rig.open({ answers: { auth_status: ok(signedOut) } });
    await out.page.locator('.ob-window').waitFor();
    expect(await out.page.getByRole('main').count()).toBe(1);
    expect(await out.page.getByRole('main').getByLabel('E-Mail-Adresse').count()).toBe(1);

    const inside = await rig.open({ answers: { auth_status: ok(signedIn), ...quietLibrary } });
    await inside.page.locator('.app-frame .main').waitFor();
    expect(await inside.page.getByRole('main').count()).toBe(1);
    expect(await inside.page.getByRole('main').getByRole('button', { name: 'Aufnahme starten' }).count()).toBe(1);
  });

  test('signed in: the frame; a tray request for the settings survives an expired session and a new sign-in', async () => {
    const p = await rig.open({
      answers: {
        auth_status: [ok(signedIn), ok(signedOut), ok(signedIn)],
        ...quietLibrary,
        auth_verify_magic_link: ok(null),
        auth_request_magic_link: ok(null),
        settings_get_all: { hold: true },
        list_input_devices: ok([]),
      },
    });
    await p.page.locator('.app-frame').waitFor();
    expect(await p.page.locator('.ob-window').count()).toBe(0);
    await expect.poll(async () => commands(await p.calls())).toContain('plugin:updater|check');

    await p.emit('auth:expired');
    await p.page.locator('.ob-window').waitFor();
    await p.emit('tray:open_settings');
    expect(await p.page.locator('.setwin').count()).toBe(0);

    await p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.de');
    await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
    await p.page.getByLabel('Token aus der E-Mail').fill('t0k3n');
    await p.page.getByRole('button', { name: 'Anmelden' }).click();
    await p.page.locator('.app-frame .setwin').waitFor();
  });

  // Also when the stop comes while the library, back behind the recording, still waits for its
  // first reads: it listens from the start.
  test.each([{ reads: 'answered' }, { reads: 'still out' }])(
    'a running recording takes the library\'s place; the library keeps loading behind it and asks for consent after the stop (first reads $reads)',
    async ({ reads }) => {
      const waiting = item('rec-1', { status: 'awaiting_consent', localId: RUNNING.id, consentPending: true });
      const p = await rig.open({
        answers: { auth_status: ok(signedIn), ...quietLibrary, recording_start: ok(null), settings_get_all: { hold: true }, list_input_devices: ok([]) },
      });
      await p.page.locator('.app-frame .main').waitFor();
      await p.setAnswer('recording_current', ok(RUNNING));
      await p.page.getByRole('button', { name: 'Aufnahme starten' }).click();
      await p.page.locator('.app-frame .rec').waitFor();
      expect(await p.page.locator('.main').count()).toBe(0);
      const lists = async () => commands(await p.calls()).filter((c) => c === 'recordings_list').length;
      const before = await lists();
      await p.page.clock.runFor(4000);
      await expect.poll(lists).toBe(before + 1);

      // The settings take the window; closed, they give it back to the recording.
      await p.emit('tray:open_settings');
      await p.page.locator('.app-frame .setwin').waitFor();
      expect(await p.page.locator('.rec').count()).toBe(0);
      if (reads === 'still out') await p.setAnswer('recordings_suggestions', { hold: true });
      await p.page.getByRole('button', { name: 'Schließen' }).click();
      await p.page.locator('.app-frame .rec').waitFor();
      const stopListens = async () =>
        (await p.calls()).map((c) => JSON.parse(c)).filter((c) => c.args?.event === 'recording:stopped' && c.cmd === 'plugin:event|listen');
      // Besides the two from before, the recording view listens each time it is shown: it sends what
      // was typed when its recording stops.
      await expect.poll(async () => (await stopListens()).length).toBe(4);

      await p.setAnswer('recording_current', ok(null));
      await p.setAnswer('recordings_list', ok([waiting]));
      await p.emit('recording:stopped', RUNNING.id);
      await p.emit('recording:awaiting_consent', RUNNING.id);
      await expect.poll(() => p.page.getByRole('dialog').count()).toBe(1);
      expect(await p.page.locator('.app-frame .main').count()).toBe(1);
      if (reads === 'still out') await p.release('recordings_suggestions', ok({ mandanten: [], teilnehmer: [] }));
    },
  );
});
