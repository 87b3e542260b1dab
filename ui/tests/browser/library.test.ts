import { describe, expect, test } from 'vitest';
import { buildViews } from './probe-build';
import { useRig } from './rig';
import { item, ok, openLibrary, quietHost, refused } from './views-fixture';

const rig = useRig(buildViews);

const ITEMS = [
  item('rec', { status: 'recording', localId: 'l1', title: 'Läuft gerade' }),
  item('upl', { status: 'uploading', localId: 'l2' }),
  item('proc', { status: 'processing', localId: 'l3', remoteId: 'r3', mandant: 'Huber GmbH' }),
  item('wait', { status: 'awaiting_consent', localId: 'l4', consentPending: true }),
  item('done', { status: 'completed', localId: 'l5', remoteId: 'r5', canOpen: true }),
  item('fail', { status: 'failed', localId: 'l6', errorMessage: 'HTTP 500: Internal Server Error' }),
  item('gone', { status: 'failed', remoteId: 'r7', canOpen: true }),
  item('odd', { status: 'queued', localId: 'l8' }),
];

/** Each row as the user meets it: texts, classes, buttons and whether it opens. */
function rowsOf(p: Awaited<ReturnType<typeof openLibrary>>) {
  return p.page.locator('.main .v-row').evaluateAll((rows) => {
    // The style classes as the markup names them, without the scope class the build adds.
    const classes = (e: Element) => [...e.classList].filter((c) => !c.startsWith('svelte-')).join(' ');
    return rows.map((r) => ({
      title: r.querySelector('.v-row__title')!.textContent,
      dot: classes(r.querySelector('.v-row__state')!),
      badges: [...r.querySelectorAll('.v-badge')].map((b) => `${b.textContent} ${classes(b)}`),
      buttons: [...r.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent!.trim()),
      chevron: r.querySelector('.row-chev') !== null,
      opens: r.getAttribute('role') === 'button' && r.getAttribute('tabindex') === '0' && r.classList.contains('v-row--clickable'),
    }));
  });
}

describe('library', () => {
  test('one row per item with its state, badges and the one action that applies', async () => {
    const p = await openLibrary(rig, quietHost({ recordings_list: ok(ITEMS) }));
    await expect.poll(() => p.page.locator('.main .v-row').count()).toBe(ITEMS.length);
    expect(await p.page.locator('.main .meta').textContent()).toBe('lena@kanzlei-huber.de · Kanzlei Huber');

    const local = 'Nur lokal v-badge row-badge v-badge--neutral';
    const del = 'Aufnahme löschen';
    const none = { chevron: false, opens: false };
    expect(await rowsOf(p)).toEqual([
      { title: 'Läuft gerade', dot: 'v-row__state v-row__state--rec', badges: ['Nimmt auf v-badge row-badge v-badge--neutral'], buttons: [], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--rec', badges: ['Wird hochgeladen v-badge row-badge v-badge--neutral'], buttons: [], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--warn', badges: ['Wird verarbeitet v-badge row-badge v-badge--neutral'], buttons: [del], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--warn', badges: ['Einwilligung ausstehend v-badge row-badge v-badge--warning', local], buttons: ['Einwilligung dokumentieren', del], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--ok', badges: ['Abgeschlossen v-badge row-badge v-badge--success'], buttons: [del], chevron: true, opens: true },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--err', badges: ['Fehlgeschlagen v-badge row-badge v-badge--error', local], buttons: ['Erneut versuchen', del], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state v-row__state--err', badges: ['Fehlgeschlagen v-badge row-badge v-badge--error'], buttons: ['Im Dashboard öffnen', del], ...none },
      { title: 'Unbenannte Aufnahme', dot: 'v-row__state', badges: ['queued v-badge row-badge v-badge--neutral', local], buttons: [del], ...none },
    ]);
    const failed = p.page.locator('.main .v-row').nth(5);
    expect(await failed.locator('.row-reason').getAttribute('title')).toBe('HTTP 500: Internal Server Error');
    expect(await failed.locator('.v-badge--error').getAttribute('title')).toBe('HTTP 500: Internal Server Error');
    expect(await p.page.locator('.main .v-row').nth(2).locator('.row-sub').textContent()).toMatch(
      /^5\. März 2026 · 09:07\s*·\s*Huber GmbH$/,
    );
  });

  test('in the smallest window every title keeps its room and no button or badge leaves the window', async () => {
    const p = await openLibrary(rig, quietHost({ recordings_list: ok(ITEMS) }));
    await p.page.setViewportSize({ width: 560, height: 480 });
    await expect.poll(() => p.page.locator('.main .v-row').count()).toBe(ITEMS.length);
    const { titles, right } = await p.page.locator('.main').evaluate((main) => ({
      titles: [...main.querySelectorAll('.v-row__title')].map((t) => t.getBoundingClientRect().width),
      right: Math.max(...[...main.querySelectorAll('button, .v-badge')].map((b) => b.getBoundingClientRect().right)),
    }));
    expect(Math.min(...titles)).toBeGreaterThan(150);
    expect(right).toBeLessThanOrEqual(560);
  });

  test('an upload retried after a failure says why and may be deleted; a failed row without its audio offers only delete', async () => {
    const proxy =
      'Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (CONNECT tunnel failed, response 407). Bitte die Proxy-Einstellungen prüfen.';
    const gone = 'Die Audiodatei dieser Aufnahme ist nicht mehr vorhanden. Sie kann nicht hochgeladen, nur gelöscht werden.';
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: ok([
          item('retried', { status: 'uploading', localId: 'l1', errorMessage: proxy }),
          item('nofile', { status: 'failed', localId: 'l2', canRetry: true, audioMissing: true, errorMessage: gone }),
        ]),
      }),
    );
    await expect.poll(() => p.page.locator('.main .v-row').count()).toBe(2);
    const rows = await rowsOf(p);
    expect(rows.map((r) => r.buttons)).toEqual([['Aufnahme löschen'], ['Aufnahme löschen']]);
    const reasons = await p.page.locator('.main .v-row .row-reason').allTextContents();
    expect(reasons).toEqual([proxy, gone]);
  });

  test('row actions: open, retry, dashboard, settings; failures go to the error line until a reload succeeds', async () => {
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: ok(ITEMS),
        recording_retry_upload: refused({ code: 'Internal', message: 'upload queue closed: channel closed' }),
        recording_open_in_dashboard: ok(null),
      }),
    );
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(ITEMS.length);

    await rows.nth(3).click(); // waiting for consent: not clickable
    await rows.nth(4).click();
    await rows.nth(4).focus();
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press(' ');
    await p.page.getByRole('button', { name: 'Einstellungen' }).click();
    expect(await p.seen()).toEqual([['detail', 'done'], ['detail', 'done'], ['detail', 'done'], ['settings']]);

    await p.page.getByRole('button', { name: 'Im Dashboard öffnen' }).click();
    await expect.poll(() => p.texts('recording_open_in_dashboard')).toEqual([
      '{"cmd":"recording_open_in_dashboard","args":{"remoteId":"r7","t":null}}',
    ]);

    await p.page.getByRole('button', { name: 'Erneut versuchen' }).click();
    await expect.poll(() => p.page.locator('.main .err').textContent()).toBe('upload queue closed: channel closed');
    expect(await p.args('recording_retry_upload')).toEqual([{ id: 'l6' }]);

    await p.page.clock.runFor(4000);
    await expect.poll(() => p.page.locator('.main .err').count()).toBe(0);
  });

  test('the list reloads silently every 4000 ms; a failed reload keeps the rows and shows nothing', async () => {
    const p = await openLibrary(rig, quietHost({ recordings_list: ok(ITEMS.slice(0, 2)) }));
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(2);
    const lists = async () => (await p.texts('recordings_list')).length;
    expect(await lists()).toBe(1);
    await p.page.clock.runFor(3999);
    expect(await lists()).toBe(1);
    await p.page.clock.runFor(1);
    expect(await lists()).toBe(2);

    await p.setAnswer('recordings_list', refused({ code: 'ApiError', message: 'send: timeout' }));
    await p.page.clock.runFor(4000);
    expect(await lists()).toBe(3);
    expect(await rows.count()).toBe(2);
    expect(await p.page.locator('.main .err').count()).toBe(0);

    await p.setAnswer('recordings_list', ok(ITEMS.slice(0, 3)));
    await p.page.clock.runFor(4000);
    await expect.poll(() => rows.count()).toBe(3);
    expect(new Set(await p.texts('recordings_list'))).toEqual(new Set(['{"cmd":"recordings_list","args":{"limit":50,"offset":0}}']));

    // Removed: the timer stops and every subscription is dropped.
    await p.page.evaluate(() => (window as unknown as { views: { hideMain(): Promise<void> } }).views.hideMain());
    const listened = (await p.args('plugin:event|listen')).map((a) => a.event).sort();
    await expect.poll(async () => (await p.args('plugin:event|unlisten')).map((a) => a.event).sort()).toEqual(listened);
    expect(listened).toHaveLength(5);
    await p.page.clock.runFor(12_000);
    expect(await lists()).toBe(4);
  });

  test('a reload with the same answer leaves the list and its nodes alone; a changed row alone changes', async () => {
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: ok(ITEMS),
        recording_retry_upload: refused({ code: 'Internal', message: 'upload queue closed: channel closed' }),
      }),
    );
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(ITEMS.length);
    // A refusal on the error line, which the next successful reload clears: a sign outside the
    // list that the reload's answer has been taken in.
    await p.page.getByRole('button', { name: 'Erneut versuchen' }).click();
    await expect.poll(() => p.page.locator('.main .err').count()).toBe(1);

    // Keeps the list's items and every node of every row, and records which rows anything under
    // the list changes in.
    await p.page.locator('.main .listbox').evaluate((list) => {
      type Views = { library(): { items: unknown[] } };
      const w = window as unknown as { views: Views; changes(): unknown };
      const nodes = (row: Node) => {
        const walk = document.createTreeWalker(row);
        const all = [row];
        while (walk.nextNode()) all.push(walk.currentNode);
        return all;
      };
      const items = w.views.library().items;
      const kept = [...list.querySelectorAll('.v-row')].map(nodes);
      const mutated = new Set<number | 'list'>();
      const note = (records: MutationRecord[]) => {
        for (const r of records) {
          const at = r.target instanceof Element ? r.target : r.target.parentElement;
          const row = at?.closest('.v-row');
          mutated.add(row ? kept.findIndex((k) => k[0] === row) : 'list');
        }
      };
      const observer = new MutationObserver(note);
      observer.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
      const renewed = <T,>(before: T[], now: T[], same: (a: T, b: T) => boolean) =>
        before.flatMap((b, i) => (i < now.length && same(b, now[i]) ? [] : [i]));
      w.changes = () => {
        note(observer.takeRecords());
        const now = w.views.library().items;
        const nodesNow = [...list.querySelectorAll('.v-row')].map(nodes);
        return {
          sameList: now === items,
          items: renewed(items, now, (a, b) => a === b),
          nodes: renewed(kept, nodesNow, (a, b) => a.length === b.length && a.every((n, j) => n === b[j])),
          mutated: [...mutated],
        };
      };
    });
    const changes = () => p.page.evaluate(() => (window as unknown as { changes(): unknown }).changes());

    await p.page.clock.runFor(4000);
    await expect.poll(() => p.page.locator('.main .err').count()).toBe(0);
    expect(await p.texts('recordings_list')).toHaveLength(2);
    expect(await changes()).toEqual({ sameList: true, items: [], nodes: [], mutated: [] });

    const changed = ITEMS.map((i) => (i.key === 'upl' ? { ...i, title: 'Jour fixe', status: 'processing' } : i));
    await p.setAnswer('recordings_list', ok(changed));
    await p.page.clock.runFor(4000);
    await expect.poll(() => rows.nth(1).locator('.v-row__title').textContent()).toBe('Jour fixe');
    expect(await p.texts('recordings_list')).toHaveLength(3);
    expect(await changes()).toEqual({ sameList: false, items: [1], nodes: [1], mutated: [1] });
  });

  test('skeleton rows while the first list loads, then the empty text', async () => {
    const p = await openLibrary(rig, quietHost({ recordings_list: { hold: true } }));
    await p.page.clock.runFor(150);
    await expect.poll(() => p.page.locator('.main .listbox .skel--rows .skel__row').count()).toBe(4);
    await p.release('recordings_list', ok([]));
    await expect.poll(() => p.page.locator('.main .list-empty').textContent()).toBe('Noch keine Aufnahmen.');
    expect(await p.page.locator('.main .skel').count()).toBe(0);
  });

  test('consent from "recording:awaiting_consent": counts, method and the exact record sent', async () => {
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: ok(ITEMS),
        voice_recognition_enabled: ok(true),
        recording_confirm_consent: { hold: true },
      }),
    );
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(ITEMS.length);
    await expect
      .poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event))
      .toEqual(['recording:started', 'recording:stopped', 'recording:processed', 'recording:awaiting_consent', 'recording:interrupted']);

    const dialog = p.page.getByRole('dialog');
    await p.emit('recording:awaiting_consent', 'not-listed');
    await expect.poll(async () => (await p.texts('recordings_list')).length).toBe(2);
    expect(await dialog.count()).toBe(0);
    await p.page.keyboard.press('Escape'); // nothing open: nothing changes

    await p.emit('recording:awaiting_consent', 'l4');
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.locator('h3').textContent()).toBe('Einwilligung dokumentieren');
    expect(await dialog.textContent()).toContain('Umfasst auch die automatische Sprechererkennung (Stimmprofil, Art. 9 DSGVO).');

    const count = dialog.getByRole('group', { name: 'Anzahl Sprecher insgesamt' });
    const pressed = () => count.locator('[aria-pressed="true"]').allTextContents();
    await count.getByRole('button', { name: '3' }).click();
    expect(await pressed()).toEqual(['3']);
    await count.getByRole('button', { name: '3' }).click();
    expect(await pressed()).toEqual([]);
    await count.getByTitle('Mehr als 5 Sprecher').click();
    expect(await pressed()).toEqual(['>5']);
    await dialog.getByRole('combobox', { name: 'Methode' }).selectOption('written');

    // Closed and opened again from the row: method and count are kept.
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    expect(await dialog.count()).toBe(0);
    await p.page.getByRole('button', { name: 'Einwilligung dokumentieren' }).click();
    expect(await pressed()).toEqual(['>5']);
    expect(await dialog.getByRole('combobox', { name: 'Methode' }).inputValue()).toBe('written');

    await dialog.getByRole('button', { name: 'Bestätigen & hochladen' }).click();
    await expect.poll(() => dialog.getByRole('button', { name: 'Speichert …' }).isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Abbrechen' }).isDisabled()).toBe(true);
    expect(await p.texts('recording_confirm_consent')).toEqual([
      '{"cmd":"recording_confirm_consent","args":{"id":"l4","consent":{"status":"confirmed","method":"written",' +
        '"participants":[],"covered_by_standing":[],"script_shown":false,"biometric":true,' +
        '"statement":"Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB). ' +
        'Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).",' +
        '"confirmed_at":"2030-03-05T08:07:00.000Z"},"expectedSpeakers":6}}',
    ]);

    // Escape closes it while the call is in flight; the call still completes and reloads.
    await p.page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);
    const before = (await p.texts('recordings_list')).length;
    await p.release('recording_confirm_consent', ok(null));
    await expect.poll(async () => (await p.texts('recordings_list')).length).toBe(before + 1);

    // After a success the next opening starts afresh.
    await p.emit('recording:awaiting_consent', 'l4');
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await pressed()).toEqual([]);
    expect(await dialog.getByRole('combobox', { name: 'Methode' }).inputValue()).toBe('verbal_recorded');

    // A refusal shows behind the dialog, which stays open for another try.
    await p.setAnswer('recording_confirm_consent', refused({ code: 'DatabaseError', message: 'database is locked' }));
    await dialog.getByRole('button', { name: 'Bestätigen & hochladen' }).click();
    await expect.poll(() => p.page.locator('.main .err').textContent()).toBe('database is locked');
    expect(await dialog.getByRole('button', { name: 'Bestätigen & hochladen' }).isEnabled()).toBe(true);
  });

  // As the host reports a stop without consent: the stop, then the ask. Either may find the list
  // first; the dialog closed after the first stays closed when the other's list arrives.
  for (const late of ['recording:stopped', 'recording:awaiting_consent']) {
    test(`a stop asks for the consent once, also when ${late} finds the list last`, async () => {
      const p = await openLibrary(rig, quietHost({ recordings_list: ok(ITEMS) }));
      const rows = p.page.locator('.main .v-row');
      await expect.poll(() => rows.count()).toBe(ITEMS.length);
      await expect
        .poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event))
        .toContain('recording:awaiting_consent');

      const lists = async () => (await p.texts('recordings_list')).length;
      const dialog = p.page.getByRole('dialog');
      for (const event of ['recording:stopped', 'recording:awaiting_consent']) {
        const before = await lists();
        if (event === late) await p.setAnswer('recordings_list', { hold: true });
        await p.emit(event, 'l4');
        await expect.poll(lists).toBeGreaterThan(before);
        if (event === late) await p.setAnswer('recordings_list', ok(ITEMS));
      }
      await expect.poll(() => dialog.count()).toBe(1);
      await p.page.keyboard.press('Escape');
      await expect.poll(() => dialog.count()).toBe(0);

      const later = [...ITEMS, item('new', { status: 'uploading', localId: 'l9' })];
      await p.release('recordings_list', ok(later));
      await expect.poll(() => rows.count()).toBe(later.length);
      expect(await dialog.count()).toBe(0);
    });
  }

  test('delete asks first through the confirm chunk, loaded on first use', async () => {
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: ok(ITEMS),
        'plugin:dialog|message': [ok('No'), ok('Yes')],
        recording_delete: ok(null),
      }),
    );
    const chunk = rig.files().askScript;
    const fetched: string[] = [];
    p.page.on('request', (r) => new URL(r.url()).pathname === chunk && fetched.push(chunk));
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(ITEMS.length);
    expect(fetched).toEqual([]);

    await rows.nth(4).getByRole('button', { name: 'Aufnahme löschen' }).click();
    await expect.poll(() => p.texts('plugin:dialog|message')).toEqual([
      '{"cmd":"plugin:dialog|message","args":{"message":"Diese Aufnahme endgültig löschen? Sie wird auch aus dem Web-Dashboard entfernt.","title":"Aufnahme löschen?","kind":"warning","buttons":"YesNo"}}',
    ]);
    expect(await p.seen()).toEqual([]); // the click did not open the row

    await rows.nth(3).getByRole('button', { name: 'Aufnahme löschen' }).click();
    await expect.poll(() => p.texts('recording_delete')).toEqual([
      '{"cmd":"recording_delete","args":{"localId":"l4","remoteId":null}}',
    ]);
    expect((await p.args('plugin:dialog|message'))[1].message).toBe(
      'Diese Aufnahme löschen? Der lokale Eintrag und die Datei werden entfernt.',
    );
    const calls = (await p.calls()).map((c) => JSON.parse(c).cmd);
    expect(calls.slice(calls.indexOf('recording_delete'))).toEqual(['recording_delete', 'recordings_list']);
    expect(fetched).toEqual([chunk]);
  });

  test('a delete that left its file on the disk drops the row and says so', async () => {
    const left =
      'Die Aufnahme wurde gelöscht, aber ihre Audiodatei konnte nicht entfernt werden. Sie wird beim nächsten Start entfernt.';
    const p = await openLibrary(
      rig,
      quietHost({
        recordings_list: [ok(ITEMS), ok(ITEMS.filter((i) => i.localId !== 'l4'))],
        'plugin:dialog|message': ok('Yes'),
        recording_delete: refused({ code: 'IoError', message: left }),
      }),
    );
    const rows = p.page.locator('.main .v-row');
    await expect.poll(() => rows.count()).toBe(ITEMS.length);
    await rows.nth(3).getByRole('button', { name: 'Aufnahme löschen' }).click();
    await expect.poll(() => p.page.getByRole('alert').innerText()).toBe(left);
    expect(await rows.count()).toBe(ITEMS.length - 1);
  });
});
