import { describe, expect, test } from 'vitest';
import { buildViews } from './probe-build';
import { expectFocusMark } from './focus';
import { useRig } from './rig';
import type { Locator } from 'playwright-core';
import { ok, openLibrary, quietHost, refused, RUNNING, WINDOW_SIZES } from './views-fixture';

const rig = useRig(buildViews);

/** Whether a press at the middle of the element lands on it, and not on something drawn over it. */
const pressableAtCentre = (target: Locator) =>
  target.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });

/** The library with a recording already running: it shows the recording view at once. */
async function openRunning(extra = {}) {
  const p = await openLibrary(rig, quietHost({ recording_current: ok(RUNNING), recording_update_metadata: ok(null), ...extra }));
  await p.page.locator('.rec').waitFor();
  return p;
}

const EMPTY_METADATA = { title: null, mandant: null, attendees: null, notes: null, consent: null, expectedSpeakers: null };

describe('recording view', () => {
  test('start shows the running recording, its time and size follow the 500 ms poll until it ends', async () => {
    const p = await openLibrary(rig, quietHost({ recording_start: { hold: true } }));
    const start = p.page.getByRole('button', { name: 'Aufnahme starten' });
    await expect.poll(() => p.page.locator('.main .list-empty').count()).toBe(1);
    await start.click();
    await expect.poll(() => start.isDisabled()).toBe(true);
    expect(await p.texts('recording_start')).toEqual([
      '{"cmd":"recording_start","args":{"title":null,"inputDeviceId":null,"captureSystemAudio":true,"mandant":null,"attendees":null,"expectedSpeakers":null}}',
    ]);
    await p.setAnswer('recording_current', ok(RUNNING));
    await p.release('recording_start', ok({ recordingId: RUNNING.id }));

    const timer = p.page.locator('.rec .rv-timer');
    const size = p.page.locator('.rec .rec-size');
    await expect.poll(() => timer.textContent()).toBe('00:00:05');
    expect(await size.textContent()).toBe('156 KB');
    expect(await p.page.locator('.main').count()).toBe(0);
    expect(await p.page.locator('.rec .rv-bar').count()).toBe(28);

    const reads = async () => (await p.texts('recording_current')).length;
    const before = await reads();
    await p.setAnswer('recording_current', ok({ ...RUNNING, elapsedSeconds: 3661, sizeBytes: 1_572_864 }));
    await p.page.clock.runFor(500);
    await expect.poll(() => timer.textContent()).toBe('01:01:01');
    expect(await size.textContent()).toBe('1.5 MB');
    expect(await reads()).toBe(before + 1);

    await p.setAnswer('recording_current', ok(null));
    await p.page.clock.runFor(500);
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    const ended = await reads();
    await p.page.clock.runFor(5000);
    expect(await reads()).toBe(ended);
    await expect
      .poll(async () => (await p.args('plugin:event|unlisten')).map((a) => a.event).sort())
      .toEqual(['recording:silence_cleared', 'recording:silence_warning', 'recording:stopped']);
  });

  test('in the smallest window the size stays on one line', async () => {
    const p = await openRunning({ recording_current: ok({ ...RUNNING, sizeBytes: 24_000_000 }) });
    await p.page.setViewportSize({ width: 560, height: 480 });
    const size = p.page.locator('.rec .rec-size');
    await expect.poll(() => size.textContent()).toBe('22.9 MB');
    const lines = await size.evaluate((e) => {
      const text = document.createRange();
      text.selectNodeContents(e);
      return text.getClientRects().length;
    });
    expect(lines).toBe(1);
  });

  test('the title field and the notes show where the focus is', async () => {
    const p = await openRunning();
    for (const name of ['Titel', 'Notizen']) await expectFocusMark(p.page.getByRole('textbox', { name }));
  });

  test('one save 400 ms after the last change, none at mount', async () => {
    const p = await openRunning();
    await p.page.clock.runFor(2000);
    expect(await p.args('recording_update_metadata')).toEqual([]);

    const title = p.page.getByRole('textbox', { name: 'Titel' });
    await title.pressSequentially('Erstgespräch');
    await p.page.clock.runFor(399);
    expect(await p.args('recording_update_metadata')).toEqual([]);
    await p.page.getByRole('textbox', { name: 'Notizen' }).pressSequentially('  Frist ');
    await p.page.clock.runFor(399);
    expect(await p.args('recording_update_metadata')).toEqual([]);
    await p.page.clock.runFor(1);
    await p.page.clock.runFor(3000);
    expect(await p.texts('recording_update_metadata')).toEqual([
      '{"cmd":"recording_update_metadata","args":{"title":"Erstgespräch","mandant":null,"attendees":null,"notes":"Frist","consent":null,"expectedSpeakers":null,"id":"rec-1"}}',
    ]);

    // Stopped elsewhere (tray, shortcut): a save still pending goes at once, as the view's last word.
    await title.press('End');
    await title.pressSequentially(' II');
    await p.setAnswer('recording_current', ok(null));
    await p.emit('recording:stopped', RUNNING.id);
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    await p.page.clock.runFor(2000);
    expect((await p.args('recording_update_metadata')).slice(1)).toEqual([
      { ...EMPTY_METADATA, title: 'Erstgespräch II', notes: 'Frist', id: RUNNING.id, final: true },
    ]);
  });

  // The tray, the shortcut, the silence or a full disk: the host stops the recording and reports it;
  // the view may also go first, once a poll or a refresh finds no recording.
  test.each([
    { how: 'announced', announced: true },
    { how: 'found by a refresh', announced: false },
  ])('what was typed 100 ms before a stop from outside goes to the host as the last word, $how', async (c) => {
    const p = await openRunning();
    await p.page.getByRole('textbox', { name: 'Titel' }).pressSequentially('Erstgespräch');
    await p.page.getByRole('textbox', { name: 'Notizen' }).pressSequentially('Frist');
    await p.page.clock.runFor(100);
    await p.setAnswer('recording_current', ok(null));
    if (c.announced) await p.emit('recording:stopped', RUNNING.id);
    else await p.page.evaluate(() => (window as unknown as { views: { recordingStore: { refresh(): Promise<void> } } }).views.recordingStore.refresh());
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    await p.page.clock.runFor(2000);
    expect(await p.args('recording_update_metadata')).toEqual([
      { ...EMPTY_METADATA, title: 'Erstgespräch', notes: 'Frist', id: RUNNING.id, final: true },
    ]);
  });

  test('the last word waits for a save on its way, and one comes also when nothing changed since', async () => {
    const p = await openRunning({ recording_update_metadata: { hold: true } });
    await p.page.getByRole('textbox', { name: 'Titel' }).pressSequentially('Erst');
    await p.page.clock.runFor(400);
    await expect.poll(async () => (await p.args('recording_update_metadata')).length).toBe(1);
    await p.setAnswer('recording_current', ok(null));
    await p.emit('recording:stopped', RUNNING.id);
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    await p.page.clock.runFor(1000);
    expect(await p.args('recording_update_metadata')).toHaveLength(1);
    await p.release('recording_update_metadata', ok(null));
    await expect
      .poll(() => p.args('recording_update_metadata'))
      .toEqual([
        { ...EMPTY_METADATA, title: 'Erst', id: RUNNING.id },
        { ...EMPTY_METADATA, title: 'Erst', id: RUNNING.id, final: true },
      ]);
  });

  // A busy or slow disk refuses a save now and then: it goes again after a pause, then the view says so.
  const LOCKED = refused({ code: 'DatabaseError', message: 'database is locked' });
  const saveCount = async (p: Awaited<ReturnType<typeof openRunning>>) => (await p.args('recording_update_metadata')).length;
  /** Lets the page's time run in small steps until the host has had `n` saves. */
  const untilSaves = (p: Awaited<ReturnType<typeof openRunning>>, n: number) =>
    expect
      .poll(async () => {
        await p.page.clock.runFor(100);
        return saveCount(p);
      }, { timeout: 30_000 })
      .toBe(n);

  test('a refused save goes again after a pause until the host keeps it, and nothing is reported', async () => {
    const p = await openRunning({ recording_update_metadata: [LOCKED, LOCKED, ok(null)] });
    await p.page.getByRole('textbox', { name: 'Titel' }).pressSequentially('Erst');
    await untilSaves(p, 3);
    await p.page.clock.runFor(20_000);
    expect(await p.args('recording_update_metadata')).toEqual(Array(3).fill({ ...EMPTY_METADATA, title: 'Erst', id: RUNNING.id }));
    expect(await p.page.getByRole('alert').count()).toBe(0);
  });

  test.each([
    { how: 'while it runs, in the view', last: false, where: '.rec', text: 'Titel und Angaben konnten nicht gespeichert werden. Die nächste Änderung versucht es erneut.' },
    {
      how: 'as the last word after a stop from outside, in the library',
      last: true,
      where: '.main',
      text: 'Titel und Angaben der beendeten Aufnahme konnten nicht gespeichert werden. Bitte in der Aufnahme nachtragen.',
    },
  ])('a save the host refuses four times is said in German, $how', async (c) => {
    const p = await openRunning({ recording_update_metadata: LOCKED });
    await p.page.getByRole('textbox', { name: 'Titel' }).pressSequentially('Erst');
    if (c.last) {
      await p.setAnswer('recording_current', ok(null));
      await p.emit('recording:stopped', RUNNING.id);
      await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    }
    await untilSaves(p, 4);
    await expect.poll(() => p.page.locator(c.where).getByRole('alert').allTextContents()).toEqual([c.text]);
    await p.page.clock.runFor(20_000);
    expect(await p.args('recording_update_metadata')).toEqual(
      Array(4).fill({ ...EMPTY_METADATA, title: 'Erst', id: RUNNING.id, ...(c.last ? { final: true } : {}) }),
    );
  });

  test('attendees by Enter and ","; the user and repeated names count once', async () => {
    const p = await openRunning({ consents_list: ok(['Dr. Weber']), recordings_suggestions: ok({ mandanten: [], teilnehmer: ['Özdemir', 'Anna', 'Zeller'] }) });
    const field = p.page.getByRole('combobox').nth(1);
    await field.click();
    await expect
      .poll(() => p.page.locator('.rec-roster .combo__opt').allTextContents())
      .toEqual(['Anna', 'Dr. Weber', 'Özdemir', 'Zeller']);
    await field.pressSequentially('ich');
    await field.press('Enter');
    await field.pressSequentially('Anna,');
    await field.pressSequentially(' anna ');
    await field.press('Enter');
    await field.pressSequentially('Ich,');
    await field.pressSequentially('Anna,'); // already there: not added twice
    expect(await field.inputValue()).toBe('');
    const chips = p.page.locator('.rec .tag');
    expect((await chips.allTextContents()).map((t) => t.replace('×', '').trim())).toEqual(['ich', 'Anna', 'anna', 'Ich']);
    expect(await p.page.locator('.rec .spk-summary').innerText()).toMatch(/^2 Sprecher\s+\(du \+ 1\)\s+anpassen$/);

    await p.page.clock.runFor(400);
    expect((await p.args('recording_update_metadata')).at(-1)).toEqual({
      ...EMPTY_METADATA,
      attendees: ['ich', 'Anna', 'anna', 'Ich'],
      expectedSpeakers: 2,
      id: RUNNING.id,
    });

    // Adjusting: the derived count is pressed until a button replaces it, pressing it again returns.
    await p.page.getByRole('button', { name: 'anpassen' }).click();
    const group = p.page.getByRole('group', { name: 'Anzahl Sprecher insgesamt' });
    const pressed = () => group.locator('[aria-pressed="true"]').allTextContents();
    expect(await pressed()).toEqual(['2']);
    await group.getByRole('button', { name: '3', exact: true }).click();
    expect(await pressed()).toEqual(['3']);
    await group.getByRole('button', { name: '3', exact: true }).click();
    expect(await pressed()).toEqual(['2']);
    await group.getByRole('button', { name: 'Auto' }).click();
    expect(await group.count()).toBe(0);
    expect(await p.page.locator('.rec .spk-summary').count()).toBe(1);

    // Backspace in the empty field removes the last name; "×" removes its own.
    await field.press('Backspace');
    await chips.nth(0).getByRole('button', { name: 'Entfernen' }).click();
    expect((await chips.allTextContents()).map((t) => t.replace('×', '').trim())).toEqual(['Anna', 'anna']);
    expect(await p.page.locator('.rec .spk-summary').innerText()).toMatch(/^2 Sprecher\s+\(du \+ 1\)/);
  });

  test('the Mandant field offers at most eight matching suggestions and takes the chosen one', async () => {
    const mandanten = ['Huber GmbH', 'Hubert & Söhne', 'Meier AG', 'Arnold KG', 'Berg OHG', 'Conrad', 'Dietz', 'Engel', 'Fuchs', 'Graf'];
    const p = await openRunning({ recordings_suggestions: ok({ mandanten, teilnehmer: [] }) });
    const field = p.page.getByRole('combobox').first();
    const options = p.page.locator('.rec-controls .combo__opt');
    await field.click();
    await expect.poll(() => options.allTextContents()).toEqual(mandanten.slice(0, 8));
    await field.press('Escape');
    await field.press('ArrowUp'); // makes the first one active without opening the list
    expect(await options.count()).toBe(0);
    await field.press('Enter'); // closed: nothing is taken
    expect(await field.inputValue()).toBe('');
    await field.press('ArrowDown');
    expect(await p.page.locator('.rec-controls .combo__opt.is-active').textContent()).toBe('Hubert & Söhne');

    await field.pressSequentially('HUB'); // typing starts from no active entry
    expect(await options.allTextContents()).toEqual(['Huber GmbH', 'Hubert & Söhne']);
    expect(await p.page.locator('.rec-controls .combo__opt.is-active').count()).toBe(0);
    await field.press('ArrowDown');
    await field.press('ArrowDown');
    await field.press('ArrowDown');
    expect(await p.page.locator('.rec-controls .combo__opt.is-active').textContent()).toBe('Hubert & Söhne');
    await field.press('Enter');
    expect(await field.inputValue()).toBe('Hubert & Söhne');
    expect(await options.count()).toBe(0);

    await field.fill('');
    await field.pressSequentially(' Neu ');
    expect(await p.page.locator('.rec-controls .combo__empty').textContent()).toBe('„Neu“ als neuen Mandanten übernehmen');
    await field.press('Escape');
    expect(await p.page.locator('.rec-controls .combo__pop').count()).toBe(0);
    await field.press('ArrowDown');
    expect(await p.page.locator('.rec-controls .combo__pop').count()).toBe(1);
    await p.page.getByRole('textbox', { name: 'Titel' }).click();
    expect(await p.page.locator('.rec-controls .combo__pop').count()).toBe(0);
  });

  test('a suggestion list closes when the focus moves on, so the consent button is free again', async () => {
    const p = await openRunning({
      consents_list: ok(['Dr. Weber', 'Frau Lang']),
      recordings_suggestions: ok({ mandanten: ['Huber GmbH', 'Meier AG', 'Berg OHG'], teilnehmer: ['Anna', 'Jonas Keller', 'Zeller'] }),
    });
    const mandant = p.page.getByRole('combobox').first();
    const attendees = p.page.getByRole('combobox').nth(1);
    const open = () =>
      p.page.locator('.rec .combo__pop').evaluateAll((pops) => pops.map((e) => (e.closest('.rec-controls') ? 'Mandant' : 'Teilnehmer')));

    await mandant.click();
    await expect.poll(open).toEqual(['Mandant']);
    await mandant.press('Tab');
    expect(await attendees.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await open()).toEqual(['Teilnehmer']);
    await attendees.press('Shift+Tab');
    expect(await open()).toEqual(['Mandant']);
    // The chevron takes the focus from the field and still just toggles the list.
    await p.page.getByRole('button', { name: 'Vorschläge anzeigen' }).click();
    expect(await open()).toEqual([]);

    // A name added with Enter leaves the list open until the focus moves on.
    await attendees.click();
    await attendees.pressSequentially('Jonas');
    await attendees.press('ArrowDown');
    await attendees.press('Enter');
    expect(await open()).toEqual(['Teilnehmer']);
    expect(await p.page.locator('.rec-roster .combo__opt').count()).toBe(4);
    await attendees.press('Tab');
    expect(await open()).toEqual([]);
    const confirm = p.page.getByRole('button', { name: 'Einwilligung bestätigen' });
    expect(await pressableAtCentre(confirm)).toBe(true);
    await confirm.click();
    await expect.poll(async () => (await p.args('recording_update_metadata')).at(-1)?.consent).toMatchObject({
      participants: ['Jonas Keller'],
    });
  });

  // Six suggestions open in either field, in both window sizes: the list covers none of the
  // consent's controls, a press on its button lands there, nothing else moves, and every
  // suggestion can be reached.
  test.each([
    {
      field: 'Teilnehmer',
      list: '.rec-roster',
      open: async (field: Locator) => {
        await field.click();
        await field.pressSequentially('Jonas');
        await field.press('ArrowDown');
        await field.press('Enter'); // the list stays open for the next name
      },
    },
    { field: 'Mandant', list: '.rec-controls', open: (field: Locator) => field.click() },
  ])('the $field list leaves the consent button free and shows all six suggestions', async ({ field: name, list, open }) => {
    const p = await openRunning({
      consents_list: ok(['Dr. Weber', 'Frau Lang', 'Ole Brandt']),
      recordings_suggestions: ok({
        mandanten: ['Berg OHG', 'Conrad', 'Dietz', 'Huber GmbH', 'Meier AG', 'Zeller KG'],
        teilnehmer: ['Anna', 'Berg', 'Jonas Keller', 'Zeller'],
      }),
    });
    const { page } = p;
    const field = page.getByRole('combobox').nth(name === 'Mandant' ? 0 : 1);
    const options = page.locator(`${list} .combo__opt`);
    const confirm = page.getByRole('button', { name: 'Einwilligung bestätigen' });
    const consented = page.getByRole('button', { name: 'Ändern' });
    const chips = page.locator('.rec .tag');
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      const before = await confirm.boundingBox();
      await open(field);
      await expect.poll(() => options.count()).toBe(6);
      const at = `${size.width}×${size.height}`;
      const pop = page.locator(`${list} .combo__pop`);
      const covered = await pop.evaluate((list) => {
        const l = list.getBoundingClientRect();
        return [...document.querySelectorAll('.consent__actions > *')]
          .map((c) => c.getBoundingClientRect())
          .some((c) => l.left < c.right && c.left < l.right && l.top < c.bottom && c.top < l.bottom);
      });
      expect({
        at,
        covered,
        pressable: await pressableAtCentre(confirm),
        moved: (await confirm.boundingBox())?.y !== before?.y,
      }).toEqual({ at, covered: false, pressable: true, moved: false });
      expect(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight)).toBe(true);

      // By the wheel, down to the last one.
      await pop.hover();
      await page.mouse.wheel(0, 500);
      await expect.poll(() => pressableAtCentre(options.last())).toBe(true);
      // By the keys, afresh, with the pointer resting over the list: the active option follows
      // the keys and is scrolled into sight, down to the last one and back.
      const names = await options.allTextContents();
      await field.press('Escape');
      const seen: string[] = [];
      for (const key of [...Array(6).fill('ArrowDown'), ...Array(5).fill('ArrowUp')]) {
        await field.press(key);
        const active = page.locator(`${list} .combo__opt.is-active`);
        seen.push(`${await active.textContent()} ${(await pressableAtCentre(active)) ? 'in sight' : 'hidden'}`);
      }
      const order = [0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0];
      expect({ at, seen }).toEqual({ at, seen: order.map((i) => `${names[i]} in sight`) });

      // A real press at the button's place documents the consent and adds no name.
      const chipsBefore = await chips.allTextContents();
      const box = (await confirm.boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await expect.poll(() => consented.count()).toBe(1);
      expect(await chips.allTextContents()).toEqual(chipsBefore);
      expect(await page.locator('.rec .combo__pop').count()).toBe(0);
      await consented.click();
      if (name === 'Teilnehmer') await chips.getByRole('button', { name: 'Entfernen' }).click();
    }
  });

  // The banner's seconds are not read out one by one: a live region, there from the start, is told
  // when the warning comes and when its end is near.
  test('silence: the banner counts down, a second warning restarts it, it stops at 0; "Weiter aufnehmen" keeps recording', async () => {
    const p = await openRunning({ recording_keep_recording: ok(null) });
    await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:silence_cleared');
    const banner = p.page.locator('.silence-warn');
    const text = () => banner.locator('.silence-warn__text').textContent();
    const live = p.page.locator('.rec [aria-live="assertive"]');
    expect(await live.textContent()).toBe('');
    const COMES = 'Stille erkannt. Die Aufnahme wird in 20 Sekunden automatisch beendet.';
    const NEAR = 'Stille: Die Aufnahme wird in 5 Sekunden automatisch beendet.';
    await p.emit('recording:silence_warning', { recordingId: RUNNING.id, graceSeconds: 20 });
    await expect.poll(text).toBe('Stille erkannt. Die Aufnahme wird in 20s automatisch beendet.');
    expect(await live.textContent()).toBe(COMES);
    expect(await banner.getAttribute('role')).toBeNull();
    expect(await banner.locator('.silence-warn__text').getAttribute('aria-hidden')).toBe('true');
    await p.page.clock.runFor(3000);
    expect(await text()).toContain('in 17s');
    expect(await live.textContent()).toBe(COMES);
    await p.emit('recording:silence_warning', { recordingId: 'other', graceSeconds: 20 });
    await expect.poll(text).toContain('in 20s');
    await p.page.clock.runFor(14_000);
    expect(await text()).toContain('in 6s');
    expect(await live.textContent()).toBe(COMES);
    await p.page.clock.runFor(1000);
    expect(await live.textContent()).toBe(NEAR);
    await p.page.clock.runFor(10_000);
    expect(await text()).toContain('in 0s');
    expect(await live.textContent()).toBe(NEAR);

    await banner.getByRole('button', { name: 'Weiter aufnehmen' }).click();
    expect(await banner.count()).toBe(0);
    expect(await live.textContent()).toBe('');
    await expect.poll(() => p.texts('recording_keep_recording')).toHaveLength(1);

    await p.emit('recording:silence_warning', { recordingId: RUNNING.id, graceSeconds: 20 });
    await expect.poll(() => banner.count()).toBe(1);
    await p.emit('recording:silence_cleared', { recordingId: RUNNING.id });
    await expect.poll(() => banner.count()).toBe(0);
  });

  test('a recording ended by a full disk: the library says why in German until another recording starts', async () => {
    const p = await openRunning();
    await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:interrupted');
    await p.setAnswer('recording_current', ok(null));
    await p.emit('recording:stopped', RUNNING.id);
    await p.emit('recording:interrupted', {
      id: RUNNING.id,
      reason: 'disk_full',
      error: 'write_sample: No space left on device (os error 28)',
    });
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    const notice = p.page.locator('.main .err');
    await expect
      .poll(() => notice.textContent())
      .toBe('Die Aufnahme wurde beendet, weil der Speicherplatz voll ist. Was bis dahin aufgenommen wurde, ist gespeichert.');
    expect(await notice.getAttribute('role')).toBe('alert');
    // The list's reloads leave it; so does the late announcement of the same recording's start.
    await p.page.clock.runFor(8000);
    await p.emit('recording:started', RUNNING.id);
    await expect.poll(async () => (await p.texts('recordings_list')).length).toBeGreaterThan(3);
    expect(await notice.count()).toBe(1);
    await p.emit('recording:started', 'rec-2');
    await expect.poll(() => notice.count()).toBe(0);
  });

  test('every reason a recording ends by itself is told in German, whole, as an alert', async () => {
    const p = await openRunning();
    await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:interrupted');
    await p.setAnswer('recording_current', ok(null));
    await p.emit('recording:stopped', RUNNING.id);
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    const notice = p.page.locator('.main .err');
    const reasons: [string, string, string][] = [
      ['silence', '', 'Die Aufnahme wurde beendet, weil längere Zeit Stille war. Was bis dahin aufgenommen wurde, ist gespeichert.'],
      ['microphone_lost', 'stream ended: Entity killed',
        'Die Aufnahme wurde beendet, weil das Mikrofon nicht mehr verfügbar ist. Was bis dahin aufgenommen wurde, ist gespeichert.'],
      ['size_limit', '',
        'Die Aufnahme wurde beendet, weil ihre Datei die größte mögliche Länge erreicht hat. Was bis dahin aufgenommen wurde, ist gespeichert.'],
      ['file_lost', 'file deleted while recording: /data/recordings/r.wav',
        'Die Aufnahme wurde beendet, weil ihre Datei während der Aufnahme gelöscht wurde. Was aufgenommen wurde, ist verloren.'],
      ['write_failed', 'write_sample: Input/output error (os error 5)',
        'Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte (write_sample: Input/output error (os error 5)). Was bis dahin aufgenommen wurde, ist gespeichert.'],
    ];
    for (const [reason, error, text] of reasons) {
      await p.emit('recording:interrupted', { id: RUNNING.id, reason, error });
      await expect.poll(() => notice.textContent(), { message: reason }).toBe(text);
      expect(await notice.getAttribute('role')).toBe('alert');
    }
  });

  test('consented without attendees: the speaker question, then the metadata, then the stop', async () => {
    const p = await openRunning({ recording_stop: ok(null), consents_list: ok([]) });
    expect(await p.page.locator('.rec .spk-count, .rec .spk-summary').count()).toBe(0);
    await p.page.getByRole('button', { name: 'Ansage vorlesen' }).click();
    expect(await p.page.locator('.rec .consent__script').textContent()).toBe(
      '„Ich weise darauf hin, dass ich dieses Gespräch zur Protokollierung aufzeichne und automatisch transkribieren lasse. Sind alle damit einverstanden?"',
    );
    await p.page.getByRole('combobox', { name: 'Methode' }).selectOption('framework');
    await p.page.getByRole('button', { name: 'Einwilligung bestätigen' }).click();
    expect(await p.page.locator('.rec .consent__ok').textContent()).toBe('✓ Einwilligung dokumentiert');
    const consent = {
      status: 'confirmed',
      method: 'framework',
      participants: [],
      covered_by_standing: [],
      script_shown: true,
      biometric: false,
      statement: 'Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).',
      confirmed_at: '2030-03-05T08:07:00.000Z',
    };
    await expect.poll(() => p.args('recording_update_metadata')).toEqual([{ ...EMPTY_METADATA, consent, id: RUNNING.id }]);

    await p.page.getByRole('button', { name: 'Aufnahme beenden' }).click();
    const dialog = p.page.getByRole('dialog', { name: 'Anzahl Sprecher' });
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.locator('.cnt-title').textContent()).toBe('Wie viele Sprecher waren zu hören?');
    expect(await p.texts('recording_stop')).toEqual([]);

    await dialog.getByTitle('Mehr als 5 Sprecher').click();
    await expect.poll(() => p.page.locator('.main .topbar').count()).toBe(1);
    const calls = (await p.calls()).map((c) => JSON.parse(c));
    const at = calls.findIndex((c) => c.cmd === 'recording_stop');
    expect(calls[at - 1]).toEqual({ cmd: 'recording_update_metadata', args: { ...EMPTY_METADATA, consent, expectedSpeakers: 6, id: RUNNING.id, final: true } });
    expect(calls.slice(at).map((c) => c.cmd)).toContain('recordings_list');
    // A timed save the last changes started goes with the view.
    await p.page.clock.runFor(2000);
    expect(await p.args('recording_update_metadata')).toHaveLength(2);
  });
});
