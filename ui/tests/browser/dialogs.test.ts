import { describe, expect, test } from 'vitest';
import type { Locator } from 'playwright-core';
import { buildViews } from './probe-build';
import { useRig } from './rig';
import { item, ok, openLibrary, quietHost, refused, RUNNING, type ViewsPage } from './views-fixture';

const rig = useRig(buildViews);

const ITEMS = [
  item('done', { status: 'completed', localId: 'l1', remoteId: 'r1', canOpen: true, title: 'Erstgespräch Huber' }),
  item('wait', { status: 'awaiting_consent', localId: 'l2', consentPending: true }),
];

/** The focused element: its accessible name and whether it lies in the open dialog. */
const focused = (p: ViewsPage) =>
  p.page.evaluate(() => {
    const e = document.activeElement;
    return { name: e?.getAttribute('aria-label') ?? e?.textContent?.trim(), inDialog: e?.closest('[role="dialog"]') != null };
  });

interface Opened {
  p: ViewsPage;
  /** What had the focus when the dialog opened. */
  opener: Locator;
}

interface Case {
  dialog: string;
  open(): Promise<Opened>;
  controls: string[];
  /** Enter on the first control, then the way out; the focus is back on the opener. */
  finish(o: Opened): Promise<void>;
}

const CASES: Case[] = [
  {
    dialog: 'Einwilligung dokumentieren',
    async open() {
      const p = await openLibrary(rig, quietHost({ recordings_list: ok(ITEMS) }));
      await expect.poll(async () => (await p.args('plugin:event|listen')).map((a) => a.event)).toContain('recording:awaiting_consent');
      const opener = p.page.locator('.main .v-row[role="button"]');
      await opener.focus();
      await p.emit('recording:awaiting_consent', 'l2');
      return { p, opener };
    },
    controls: ['1', '2', '3', '4', '5', '>5', 'Methode', 'Abbrechen', 'Bestätigen & hochladen'],
    async finish({ p, opener }) {
      const dialog = p.page.getByRole('dialog');
      await p.page.keyboard.press('Enter');
      expect(await dialog.locator('[aria-pressed="true"]').allTextContents()).toEqual(['1']);
      expect(await p.seen()).toEqual([]); // the row behind did not open
      await p.page.keyboard.press('Escape');
      expect(await dialog.count()).toBe(0);
      expect(await opener.evaluate((e) => e === document.activeElement)).toBe(true);
      await p.page.keyboard.press('Enter');
      expect(await p.seen()).toEqual([['detail', 'done']]);
    },
  },
  {
    dialog: 'Anzahl Sprecher',
    async open() {
      const p = await openLibrary(
        rig,
        quietHost({
          recording_current: ok(RUNNING),
          recording_update_metadata: ok(null),
          recording_stop: refused({ code: 'RecordingError', message: 'device busy' }),
        }),
      );
      await p.page.getByRole('button', { name: 'Einwilligung bestätigen' }).click();
      const opener = p.page.getByRole('button', { name: 'Aufnahme beenden' });
      await opener.focus();
      await p.page.keyboard.press('Enter');
      return { p, opener };
    },
    controls: ['1', '2', '3', '4', '5', '>5', 'Überspringen & beenden'],
    async finish({ p, opener }) {
      // Enter answers the question; the stop is refused, so the view stays with its button.
      await p.page.keyboard.press('Enter');
      await expect.poll(() => p.texts('recording_stop')).toHaveLength(1);
      expect((await p.args('recording_update_metadata')).at(-1)?.expectedSpeakers).toBe(1);
      expect(await p.page.getByRole('dialog').count()).toBe(0);
      await expect.poll(() => opener.evaluate((e) => e === document.activeElement)).toBe(true);
    },
  },
];

describe('page dialogs hold the keyboard', () => {
  test.each(CASES)('$dialog: focus inside, Tab goes round, nothing behind takes the focus, back to the opener', async (c) => {
    const opened = await c.open();
    const { p, opener } = opened;
    const dialog = p.page.getByRole('dialog', { name: c.dialog });
    await expect.poll(() => dialog.count()).toBe(1);
    await expect.poll(() => focused(p)).toEqual({ name: c.controls[0], inDialog: true });

    // Each stop is marked as focused from the keyboard.
    const marked = () => p.page.evaluate(() => document.activeElement?.matches(':focus-visible'));
    const names: unknown[] = [];
    const marks: unknown[] = [];
    for (let i = 0; i < c.controls.length; i++) {
      await p.page.keyboard.press('Tab');
      names.push((await focused(p)).name);
      marks.push(await marked());
    }
    expect(names).toEqual([...c.controls.slice(1), c.controls[0]]);
    expect(marks).toEqual(c.controls.map(() => true));
    await p.page.keyboard.press('Shift+Tab');
    expect(await focused(p)).toEqual({ name: c.controls.at(-1), inDialog: true });
    expect(await marked()).toBe(true);
    await p.page.keyboard.press('Tab');

    await opener.evaluate((e) => (e as HTMLElement).focus());
    expect(await focused(p)).toEqual({ name: c.controls[0], inDialog: true });

    await c.finish(opened);
  });
});

/** How far an element's text stands out from the nearest opaque background behind it (1 to 21). */
const contrast = (l: Locator) =>
  l.evaluate((e) => {
    const rgba = (c: string) => [...(c.match(/[\d.]+/g) ?? []).map(Number), 1].slice(0, 4);
    const luminance = ([r, g, b]: number[]) => {
      const f = (v: number) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let behind: Element | null = e;
    while (behind && rgba(getComputedStyle(behind).backgroundColor)[3] < 1) behind = behind.parentElement;
    const [fg, bg] = [getComputedStyle(e).color, behind ? getComputedStyle(behind).backgroundColor : 'rgb(255, 255, 255)'];
    const [a, b] = [luminance(rgba(fg)), luminance(rgba(bg))].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });

test('the consent dialog labels its speaker count in a grey that reads at 4.5:1', async () => {
  const { p } = await CASES[0].open();
  await expect.poll(() => p.page.getByRole('dialog').count()).toBe(1);
  expect(await contrast(p.page.locator('.cm-count__label'))).toBeGreaterThanOrEqual(4.5);
});
