import { describe, expect, test } from 'vitest';
import { commands, downloadMessages, ok, quietLibrary, refused, signedIn, storedSettings, update } from './frame-fixtures';
import { useRig, type PageRig } from './rig';

const rig = useRig();
const SIX_HOURS = 21_600_000;

const strip = (p: PageRig) => p.page.locator('.updbar');
const checks = async (p: PageRig) => commands(await p.calls()).filter((c) => c === 'plugin:updater|check').length;

/** Sends one progress message on the install call's channel, as the shell does while it downloads. */
async function progress(p: PageRig, index: number, message: unknown): Promise<void> {
  const call = (await p.calls()).find((c) => c.includes('"plugin:updater|download_and_install"'))!;
  const channel = JSON.parse(call).args.onEvent.__channel as number;
  await p.page.evaluate(([id, m]) => window.__ipc!.deliver(id as number, m), [channel, { index, message }] as const);
}

describe('update strip', () => {
  test.each<[string, unknown, string]>([
    ['with notes', update, 'Update verfügbar (0.2.0) — Schnellere Uploads\nJetzt installieren'],
    ['without notes', { ...update, body: null }, 'Update verfügbar (0.2.0)\nJetzt installieren'],
  ])('offers a found update %s', async (_name, found, text) => {
    const p = await rig.open({ answers: { auth_status: ok(signedIn), ...quietLibrary, 'plugin:updater|check': ok(found) } });
    await expect.poll(() => strip(p).innerText()).toBe(text);
    expect(await strip(p).getAttribute('role')).toBe('status');
    expect(await strip(p).getAttribute('aria-live')).toBe('polite');
  });

  test('installs with progress, then restarts', async () => {
    const p = await rig.open({
      answers: {
        auth_status: ok(signedIn),
        ...quietLibrary,
        'plugin:updater|check': ok(update),
        'plugin:updater|download_and_install': { hold: true },
        'plugin:process|restart': ok(null),
      },
    });
    const height = () => strip(p).evaluate((e) => e.getBoundingClientRect().height);
    await p.page.getByRole('button', { name: 'Jetzt installieren' }).waitFor();
    const offered = await height();
    await p.page.getByRole('button', { name: 'Jetzt installieren' }).click();
    await expect.poll(() => strip(p).innerText()).toBe('Update wird geladen … Lädt 0 B');
    // The strip keeps its height when its button goes.
    expect(await height()).toBe(offered);
    const seen: string[] = [];
    for (const [i, m] of downloadMessages.entries()) {
      await progress(p, i, m);
      seen.push(await strip(p).innerText());
    }
    expect(seen).toEqual([
      'Update wird geladen … Lädt 0 B / 1.1 MB',
      'Update wird geladen … Lädt 391 KB / 1.1 MB',
      'Update wird geladen … Lädt 781 KB / 1.1 MB',
      'Update wird geladen … Lädt 1.1 MB / 1.1 MB',
      'Installiert … App startet gleich neu.',
    ]);
    expect(commands(await p.calls())).not.toContain('plugin:process|restart');
    await p.release('plugin:updater|download_and_install', ok(null));
    await expect.poll(async () => commands(await p.calls()).at(-1)).toBe('plugin:process|restart');
    expect((await p.calls()).find((c) => c.includes('download_and_install'))).toMatch(
      /^\{"cmd":"plugin:updater\|download_and_install","args":\{"onEvent":\{"__channel":\d+\},"rid":7\}\}$/,
    );
  });

  test('without a size the download shows the amount alone; a failed install hides the strip', async () => {
    const p = await rig.open({
      answers: {
        auth_status: ok(signedIn),
        ...quietLibrary,
        'plugin:updater|check': ok(update),
        'plugin:updater|download_and_install': { hold: true },
        settings_get_all: ok(storedSettings),
        list_input_devices: ok([]),
      },
    });
    await p.page.getByRole('button', { name: 'Jetzt installieren' }).click();
    await progress(p, 0, { event: 'Started', data: { contentLength: null } });
    await progress(p, 1, { event: 'Progress', data: { chunkLength: 400_000 } });
    expect(await strip(p).innerText()).toBe('Update wird geladen … Lädt 391 KB');
    await p.release('plugin:updater|download_and_install', refused('signature mismatch'));
    await strip(p).waitFor({ state: 'detached' });
    // The settings tell what happened.
    await p.emit('tray:open_settings');
    await p.page.getByRole('button', { name: 'Erweitert' }).click();
    await expect
      .poll(() => p.page.locator('.srow', { hasText: 'Updates' }).innerText())
      .toBe('Updates\nUpdate-Prüfung fehlgeschlagen: signature mismatch\nNach Updates suchen');
    expect(commands(await p.calls())).not.toContain('plugin:process|restart');
  });

  test('checks again every six hours of virtual time, and not while an update waits', async () => {
    const p = await rig.open({
      answers: {
        auth_status: { hold: true },
        ...quietLibrary,
        settings_get_all: ok(storedSettings),
        list_input_devices: ok([]),
        'plugin:updater|check': [refused('offline'), ok(null), ok(update)],
      },
    });
    await p.release('auth_status', ok(signedIn));
    await expect.poll(() => checks(p)).toBe(1);
    // Hours go by over the settings: the library would reload its list 5400 times in each six.
    await p.emit('tray:open_settings');
    await p.page.locator('.setwin h2').waitFor();
    await p.page.clock.runFor(SIX_HOURS - 1);
    expect(await checks(p)).toBe(1);
    await p.page.clock.runFor(1);
    await expect.poll(() => checks(p)).toBe(2);
    await p.page.clock.runFor(SIX_HOURS);
    await expect.poll(() => strip(p).innerText()).toBe('Update verfügbar (0.2.0) — Schnellere Uploads\nJetzt installieren');
    await p.page.clock.runFor(4 * SIX_HOURS);
    expect(await checks(p)).toBe(3);
  });
});
