import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { DETAIL_DOC, detailFiles } from './detail-rig';
import { expectFocusMark } from './focus';
import { useRig, type Answers, type PageRig } from './rig';

type Detail = {
  show(recording: unknown): void;
  hide(): Promise<void>;
  backs: number[];
  renderInline(text: string): DocumentFragment;
  inlineToMarkdown(node: Node): string;
  toggleEmphasis(range: Range, blocks: HTMLElement[], kind: 'bold' | 'italic'): Range | null;
};
type Win = Window & { detail: Detail };

const rig = useRig(detailFiles);

const RECORDING = {
  key: 'r1',
  localId: '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b',
  remoteId: 'srv-42',
  title: 'Erstgespräch Huber',
  status: 'completed',
  rawState: 'completed',
  createdAt: '2026-03-05T08:07:00Z',
  source: 'local',
  mandant: 'Huber GmbH',
  audioFormat: 'ogg',
  sizeBytes: 1024,
  canOpen: true,
  canRetry: false,
  audioMissing: false,
  errorMessage: null,
  consentPending: false,
};

const STRUCTURED = {
  summary_markdown: 'Mandant **Huber** will <b>klagen</b> & ==sofort== handeln.',
  sections: [{ heading: 'Fristen', points: ['Klage bis *Freitag*', '  ', 'Akte anfordern'] }],
  action_items: [{ task: 'Klage einreichen', owner: 'RA Weber', due_date: '15.09.2026' }],
};

const ok = (value: unknown) => ({ ok: true as const, value });
const summaryOf = (structured: unknown, isEdited = false) =>
  ok({ contentMarkdown: 'ignored', contentStructured: structured, isEdited });

async function openDetail(answers: Answers, recording: unknown = RECORDING): Promise<PageRig> {
  const p = await rig.open({ answers, path: DETAIL_DOC });
  await p.page.evaluate((r) => (window as unknown as Win).detail.show(r), recording);
  return p;
}

/** The posted calls of one command, as their argument objects. */
async function callsOf(p: PageRig, cmd: string): Promise<Record<string, unknown>[]> {
  return (await p.calls()).map((c) => JSON.parse(c)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

const status = (page: Page) => page.locator('.smdoc__status');

/** Puts the caret at the end of a block and types there. */
async function typeAtEnd(page: Page, label: string, index: number, text: string) {
  const block = page.getByRole('textbox', { name: label, exact: true }).nth(index);
  await block.click();
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

describe('summary document', () => {
  test('shows the summary with its marks as elements and markup as text', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED, true) });
    const { page } = p;
    await expect.poll(() => page.locator('.detail-title').innerText()).toBe('Erstgespräch Huber');
    expect(await page.locator('.detail-mandant').innerText()).toBe('Huber GmbH');
    expect(await callsOf(p, 'recording_summary')).toEqual([{ remoteId: 'srv-42' }]);

    const lead = page.locator('[data-lead]');
    expect(await lead.innerHTML()).toBe(
      'Mandant <strong>Huber</strong> will &lt;b&gt;klagen&lt;/b&gt; &amp; <mark>sofort</mark> handeln.',
    );
    expect(await page.locator('[data-point]').evaluateAll((els) => els.map((e) => e.innerHTML))).toEqual([
      'Klage bis <em>Freitag</em>',
      'Akte anfordern',
    ]);
    expect(await page.locator('.edited-badge').innerText()).toBe('Bearbeitet');
    expect(await page.locator('.block-h').allInnerTexts()).toEqual(['ÜBERBLICK', 'PROTOKOLL', 'ERGEBNISSE', 'FRAGEN']);
    expect(await page.locator('[data-owner]').inputValue()).toBe('RA Weber');
    expect(await page.locator('[data-due]').inputValue()).toBe('15.09.2026');
    expect(await page.locator('div[role="document"]').count()).toBe(1);
  });

  test('saves once, 1200 ms after the last input, with the exact Markdown; the status follows', async () => {
    const p = await openDetail({
      recording_summary: summaryOf(STRUCTURED),
      recording_update_summary: { hold: true },
    });
    const { page } = p;
    await typeAtEnd(page, 'Stichpunkt', 1, ' beim Amt');
    await page.clock.runFor(1000);
    await typeAtEnd(page, 'Aufgabe', 0, ' <sofort>');
    await page.clock.runFor(1199);
    expect(await callsOf(p, 'recording_update_summary')).toEqual([]);
    await page.clock.runFor(1);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      {
        remoteId: 'srv-42',
        contentMarkdown:
          'Mandant **Huber** will <b>klagen</b> & ==sofort== handeln.\n\n## Fristen\n\n' +
          '- Klage bis *Freitag*\n- Akte anfordern beim Amt\n\n## Ergebnisse\n\n' +
          '- Klage einreichen <sofort> – Verantwortlich: RA Weber – Frist: 15.09.2026\n',
      },
    ]);
    expect(await status(page).innerText()).toBe('Speichert …');
    expect(await page.locator('.edited-badge').count()).toBe(0);

    await p.release('recording_update_summary', summaryOf(STRUCTURED, true));
    await expect.poll(() => status(page).innerText()).toBe('Gespeichert');
    expect(await page.locator('.edited-badge').innerText()).toBe('Bearbeitet');
    await page.clock.runFor(2399);
    expect(await status(page).innerText()).toBe('Gespeichert');
    await page.clock.runFor(1);
    await expect.poll(() => status(page).count()).toBe(0);
    await page.clock.runFor(10_000);
    expect(await callsOf(p, 'recording_update_summary')).toHaveLength(1);
  });

  test('saves at once when the focus leaves the document; a failure is retried 1200 ms later', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({ summary_markdown: 'Kurz' }),
      recording_update_summary: [
        { ok: false, error: { code: 'ApiError', message: 'send: timeout' } },
        summaryOf({}, true),
      ],
    });
    const { page } = p;
    await typeAtEnd(page, 'Überblick', 0, ' und gut');
    await page.locator('[data-owner]').fill('RA Weber');
    await page.locator('[data-due]').fill('morgen');
    await page.getByRole('textbox', { name: 'Aufgabe' }).click();
    await page.keyboard.type('Akte');
    expect(await callsOf(p, 'recording_update_summary')).toEqual([]);
    await page.getByPlaceholder('z. B. Welche Fristen wurden hier besprochen?').click();
    const markdown = 'Kurz und gut\n\n## Ergebnisse\n\n- Akte – Verantwortlich: RA Weber – Frist: morgen\n';
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([{ remoteId: 'srv-42', contentMarkdown: markdown }]);
    await expect.poll(() => status(page).innerText()).toBe('Nicht gespeichert');
    expect(await status(page).getAttribute('class')).toContain('is-error');

    await page.clock.runFor(1199);
    expect(await callsOf(p, 'recording_update_summary')).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toHaveLength(2);
    await expect.poll(() => status(page).innerText()).toBe('Gespeichert');
    expect((await callsOf(p, 'recording_update_summary'))[1].contentMarkdown).toBe(markdown);
  });

  test('edits made during a save lead to one more save after it; closing the view saves at once', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({ summary_markdown: 'Kurz' }),
      recording_update_summary: { hold: true },
    });
    const { page } = p;
    await typeAtEnd(page, 'Überblick', 0, '1');
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toHaveLength(1);
    await page.keyboard.type('2');
    await page.clock.runFor(5000);
    expect(await callsOf(p, 'recording_update_summary')).toHaveLength(1);

    await p.setAnswer('recording_update_summary', summaryOf({}, true));
    await p.release('recording_update_summary', summaryOf({}, true));
    await expect.poll(() => status(page).innerText()).toBe('Gespeichert');
    await page.clock.runFor(1199);
    expect(await callsOf(p, 'recording_update_summary')).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toHaveLength(2);

    await page.keyboard.type('3');
    await page.evaluate(() => (window as unknown as Win).detail.hide());
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toHaveLength(3);
    expect((await callsOf(p, 'recording_update_summary')).map((a) => a.contentMarkdown)).toEqual([
      'Kurz1\n',
      'Kurz12\n',
      'Kurz123\n',
    ]);
  });

  test('Enter and Backspace add and remove points, sections and rows', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({
        sections: [{ heading: 'Fristen', points: ['A'] }],
        action_items: [{ task: 'Klage' }],
      }),
      recording_update_summary: summaryOf({}, true),
    });
    const { page } = p;
    const kb = page.keyboard;
    await typeAtEnd(page, 'Überblick', 0, 'Zeile 1');
    await kb.press('Enter'); // a line break inside the lead
    await kb.type('Zeile 2');
    await typeAtEnd(page, 'Stichpunkt', 0, '');
    await kb.press('Enter'); // a new point after A
    await kb.type('B');
    await kb.press('Enter');
    await kb.press('Enter'); // the blank last point becomes a new section, caret in its heading
    await kb.type('Termine');
    await kb.press('Enter'); // to the new section's point
    await kb.type('C');
    await typeAtEnd(page, 'Aufgabe', 0, '');
    await kb.press('Enter');
    await kb.type('Akte');
    await kb.press('Enter');
    await kb.press('Backspace'); // the blank row goes, the caret to the end of "Akte"
    await kb.type('n');
    expect(await page.locator('[data-row]').count()).toBe(2);
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      {
        remoteId: 'srv-42',
        contentMarkdown:
          'Zeile 1\nZeile 2\n\n## Fristen\n\n- A\n- B\n\n## Termine\n\n- C\n\n## Ergebnisse\n\n- Klage\n- Akten\n',
      },
    ]);

    // Backspace in the blank heading whose first point is blank removes the whole section.
    const heading = page.getByRole('textbox', { name: 'Abschnittstitel' }).nth(1);
    await heading.click();
    for (let i = 0; i < 'Termine'.length; i++) await kb.press('Backspace');
    await page.getByRole('textbox', { name: 'Stichpunkt' }).nth(2).click();
    await kb.press('Backspace');
    await heading.click();
    await kb.press('Backspace');
    expect(await page.locator('[data-section]').count()).toBe(1);
    await kb.type('!');
    expect(await page.getByRole('textbox', { name: 'Stichpunkt' }).nth(1).innerText()).toBe('B!');
  });

  test('the toolbar sits above the selection; B marks it bold and schedules a save; paste is plain text', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({ summary_markdown: 'Frist beachten' }),
      recording_update_summary: summaryOf({}, true),
    });
    const { page } = p;
    const lead = page.locator('[data-lead]');
    await lead.click();
    await page.keyboard.press('Home');
    await page.keyboard.press('Shift+ArrowRight');
    for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+ArrowRight');
    const toolbar = page.getByRole('toolbar', { name: 'Formatierung' });
    await toolbar.waitFor();
    const place = await page.evaluate(() => {
      const box = window.getSelection()!.getRangeAt(0).getBoundingClientRect();
      const bar = document.querySelector<HTMLElement>('.smdoc__toolbar')!;
      return { top: box.top - 42, left: box.left + box.width / 2, barTop: parseFloat(bar.style.top), barLeft: parseFloat(bar.style.left) };
    });
    expect(place.barTop).toBeCloseTo(place.top, 3);
    expect(place.barLeft).toBeCloseTo(place.left, 3);

    await page.getByTitle('Fett').click();
    expect(await page.evaluate(() => document.activeElement?.hasAttribute('data-lead'))).toBe(true);
    await page.keyboard.press('End');
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/html', '<b>laut</b>');
      data.setData('text/plain', ' <i>x</i>');
      document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      { remoteId: 'srv-42', contentMarkdown: '**Frist** beachten <i>x</i>\n' },
    ]);
    const dropTaken = await lead.evaluate((el) => !el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true })));
    expect(dropTaken).toBe(true);
    await page.mouse.click(5, 5);
    await expect.poll(() => toolbar.count()).toBe(0);
  });

  test('B and I, by the toolbar or the keys, give the Markdown what the screen shows, on headings too', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({
        sections: [
          { heading: 'Fristen', points: ['Klage bis Freitag'] },
          { heading: '**Termine** neu', points: ['Akte'] },
        ],
      }),
      recording_update_summary: summaryOf({}, true),
    });
    const { page } = p;
    const kb = page.keyboard;
    const headings = page.getByRole('textbox', { name: 'Abschnittstitel' });
    const bold = page.getByTitle('Fett');
    // Headings are drawn bold already; B still marks their text, and takes the mark off again.
    await headings.nth(0).click();
    await kb.press('Control+a');
    await bold.click();
    expect(await headings.nth(0).innerHTML()).toBe('<strong>Fristen</strong>');
    await bold.click();
    expect(await headings.nth(0).innerHTML()).toBe('Fristen');
    await kb.press('Control+b');
    expect(await headings.nth(0).innerHTML()).toBe('<strong>Fristen</strong>');
    // The server's bold word in a heading loses its mark.
    await headings.nth(1).click();
    await kb.press('Home');
    for (let i = 0; i < 'Termine'.length; i++) await kb.press('Shift+ArrowRight');
    await kb.press('Control+b');
    expect(await headings.nth(1).innerHTML()).toBe('Termine neu');
    await typeAtEnd(page, 'Stichpunkt', 0, '');
    for (let i = 0; i < 'Freitag'.length; i++) await kb.press('Shift+ArrowLeft');
    await kb.press('Control+i');
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      { remoteId: 'srv-42', contentMarkdown: '## **Fristen**\n\n- Klage bis *Freitag*\n\n## Termine neu\n\n- Akte\n' },
    ]);
  });

  // Edits on the point "Klage bis Freitag"; the blanks they leave must reach the Markdown as blanks.
  test.each<[string, [('press' | 'type'), string][], string]>([
    ['Backspace three times after "bis"', [['press', 'End'], ...Array(8).fill(['press', 'ArrowLeft']), ...Array(3).fill(['press', 'Backspace'])], 'Klage  Freitag'],
    ['two blanks typed between words', [['press', 'Home'], ...Array(5).fill(['press', 'ArrowRight']), ['type', '  ']], 'Klage   bis Freitag'],
    [
      'Ctrl+B at the end, a word, Ctrl+B again, another word',
      [['press', 'End'], ['press', 'Control+b'], ['type', ' sofort'], ['press', 'Control+b'], ['type', ' dann']],
      'Klage bis Freitag **sofort** dann',
    ],
    ['Ctrl+I at a caret, then Ctrl+I again: nothing marked', [['press', 'End'], ['press', 'Control+i'], ['press', 'Control+i'], ['type', ' x']], 'Klage bis Freitag x'],
  ])('%s', async (_name, steps, point) => {
    const p = await openDetail({
      recording_summary: summaryOf({ sections: [{ heading: 'Fristen', points: ['Klage bis Freitag'] }] }),
      recording_update_summary: summaryOf({}, true),
    });
    const { page } = p;
    await page.getByRole('textbox', { name: 'Stichpunkt' }).click();
    for (const [how, what] of steps) await (how === 'press' ? page.keyboard.press(what) : page.keyboard.type(what));
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      { remoteId: 'srv-42', contentMarkdown: `## Fristen\n\n- ${point}\n` },
    ]);
  });

  test('"Speichert …" stays while a save runs that started soon after the one before', async () => {
    const p = await openDetail({
      recording_summary: summaryOf({ summary_markdown: 'Kurz' }),
      recording_update_summary: [summaryOf({}, true), { hold: true }],
    });
    const { page } = p;
    await typeAtEnd(page, 'Überblick', 0, '1');
    await page.clock.runFor(1200);
    await expect.poll(() => status(page).innerText()).toBe('Gespeichert');
    await page.clock.runFor(1000);
    await page.keyboard.type('2');
    await page.clock.runFor(1200);
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toHaveLength(2);
    expect(await status(page).allInnerTexts()).toEqual(['Speichert …']);
    await page.clock.runFor(5000); // well past the first save's 2400 ms
    expect(await status(page).allInnerTexts()).toEqual(['Speichert …']);
    await p.release('recording_update_summary', summaryOf({}, true));
    await expect.poll(() => status(page).innerText()).toBe('Gespeichert');
  });

  test('every rich-text block shows where the focus is', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED) });
    const { page } = p;
    for (const label of ['Überblick', 'Abschnittstitel', 'Stichpunkt', 'Aufgabe']) {
      await expectFocusMark(page.getByRole('textbox', { name: label, exact: true }).first());
    }
  });

  test('the arrow keys carry the caret over the edges of the blocks', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED) });
    const { page } = p;
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const sel = window.getSelection()!;
        const before = document.createRange();
        before.selectNodeContents(el);
        before.setEnd(sel.focusNode!, sel.focusOffset);
        return `${el.getAttribute('aria-label')}@${before.toString().length}`;
      });
    await typeAtEnd(page, 'Überblick', 0, '');
    await page.keyboard.press('ArrowRight');
    expect(await focused()).toBe('Abschnittstitel@0');
    await page.keyboard.press('ArrowLeft');
    expect(await focused()).toBe('Überblick@' + 'Mandant Huber will <b>klagen</b> & sofort handeln.'.length);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight'); // inside the heading: the caret moves in its text
    expect(await focused()).toBe('Abschnittstitel@1');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Stichpunkt@0');
    await page.keyboard.press('ArrowUp');
    expect(await focused()).toBe('Abschnittstitel@7');
  });

  test('Escape goes back; the dashboard button opens the recording and shows a failure in the body', async () => {
    const p = await openDetail({
      recording_summary: summaryOf(STRUCTURED),
      recording_update_summary: summaryOf(STRUCTURED, true),
      recording_open_in_dashboard: [
        { hold: true },
        { ok: false, error: { code: 'ApiError', message: 'HTTP 502 Bad Gateway: upstream' } },
      ],
    });
    const { page } = p;
    await typeAtEnd(page, 'Stichpunkt', 0, '');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.evaluate(() => (window as unknown as Win).detail.backs.length)).toBe(1);

    const button = page.locator('.detail-foot button');
    await button.click();
    await expect.poll(() => button.innerText()).toBe('Öffne …');
    expect(await button.isDisabled()).toBe(true);
    expect(await callsOf(p, 'recording_open_in_dashboard')).toEqual([{ remoteId: 'srv-42', t: null }]);
    await p.release('recording_open_in_dashboard', ok(null));
    await expect.poll(() => button.innerText()).toBe('Im Dashboard öffnen');
    await typeAtEnd(page, 'Aufgabe', 0, ' heute');
    await button.dispatchEvent('click'); // the focus stays in the document
    await expect.poll(() => page.locator('.detail-scroll .err').innerText()).toBe('HTTP 502 Bad Gateway: upstream');
    // The edit pending when the document gave way is saved as it stood.
    await expect.poll(() => callsOf(p, 'recording_update_summary')).toEqual([
      {
        remoteId: 'srv-42',
        contentMarkdown:
          'Mandant **Huber** will <b>klagen</b> & ==sofort== handeln.\n\n## Fristen\n\n' +
          '- Klage bis *Freitag*\n- Akte anfordern\n\n## Ergebnisse\n\n' +
          '- Klage einreichen heute – Verantwortlich: RA Weber – Frist: 15.09.2026\n',
      },
    ]);
    expect(await page.locator('div[role="document"]').count()).toBe(0);
    expect(await page.locator('.ask-panel').count()).toBe(0);
  });
});

describe('detail body', () => {
  const EMPTY = 'Für diese Aufnahme liegt noch keine Zusammenfassung vor.\nSobald die Verarbeitung abgeschlossen ist, erscheint sie hier.';

  test.each([
    ['a 404', { ok: false, error: { code: 'ApiError', message: 'HTTP 404 Not Found: no summary' } }],
    ['"not found"', { ok: false, error: { code: 'ApiError', message: 'Summary NOT FOUND' } }],
    ['"nicht gefunden"', { ok: false, error: { code: 'Internal', message: 'Zusammenfassung nicht gefunden' } }],
    ['a summary with nothing in it', summaryOf(null)],
  ])('%s gives the empty state', async (_name, answer) => {
    const p = await openDetail({ recording_summary: answer as Answers[string] });
    const state = p.page.locator('.loadstate.loadstate--block');
    await p.page.clock.runFor(200);
    await expect.poll(() => state.innerText()).toBe(EMPTY);
    expect(await p.page.locator('div[role="document"]').count()).toBe(0);
    expect(await p.page.locator('.ask-panel').count()).toBe(0);
  });

  // Back up with Shift+Tab, each focused block stays below the header held at the top, whether the
  // header has the client's line or not, and with the text zoomed as the desktop's text scale does.
  test.each([
    { width: 760, height: 640, mandant: 'Huber GmbH', text: '1' },
    { width: 560, height: 480, mandant: 'Huber GmbH', text: '1' },
    { width: 560, height: 480, mandant: null, text: '1' },
    { width: 760, height: 640, mandant: 'Huber GmbH', text: '1.5' },
  ])('at $width×$height, client $mandant, zoom $text: a focused block is never under the header', async (c) => {
    const many = {
      ...STRUCTURED,
      sections: Array.from({ length: 4 }, (_, i) => ({ heading: `Abschnitt ${i}`, points: ['Eins', 'Zwei', 'Drei'] })),
    };
    const p = await openDetail({ recording_summary: summaryOf(many) }, { ...RECORDING, mandant: c.mandant });
    const { page } = p;
    await page.setViewportSize({ width: c.width, height: c.height });
    await page.evaluate((size) => (document.documentElement.style.zoom = size), c.text);
    const last = page.getByRole('textbox', { name: 'Aufgabe', exact: true }).last();
    await last.click();
    const hidden = () =>
      page.evaluate(() => {
        const at = document.activeElement as HTMLElement;
        if (!at.closest('.detail-body')) return null;
        const head = document.querySelector('.detail .topbar')!.getBoundingClientRect().bottom;
        return Math.max(0, head - at.getBoundingClientRect().top);
      });
    const seen: number[] = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Shift+Tab');
      const h = await hidden();
      if (h === null) break;
      seen.push(h);
    }
    expect(seen.length).toBeGreaterThan(3);
    expect(seen.filter((h) => h > 0.5)).toEqual([]);
  });

  test('in the smallest window a due date shows whole', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED) });
    await p.page.setViewportSize({ width: 560, height: 480 });
    const due = p.page.locator('[data-due]');
    await expect.poll(() => due.inputValue()).toBe('15.09.2026');
    const box = await due.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth }));
    expect(box.scroll).toBeLessThanOrEqual(box.client);
  });

  test('at the smallest window a long title is shortened, not wrapped', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED) }, { ...RECORDING, title: 'Sehr langer Titel '.repeat(20) });
    await p.page.setViewportSize({ width: 560, height: 480 });
    const title = p.page.locator('.detail .detail-title');
    await title.waitFor();
    const box = await title.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth, height: e.clientHeight }));
    expect(box.client).toBeLessThanOrEqual(560);
    expect(box.scroll).toBeGreaterThan(box.client);
    expect(box.height).toBeLessThan(40);
  });

  test('loading shows the skeleton; another error shows its text', async () => {
    const p = await openDetail({ recording_summary: { hold: true } });
    await p.page.clock.runFor(150);
    await expect.poll(() => p.page.locator('.skel--lines .skel__bar').count()).toBe(7);
    await p.release('recording_summary', { ok: false, error: { code: 'ApiError', message: 'send: connection refused' } });
    await expect.poll(() => p.page.locator('.detail-scroll .err').innerText()).toBe('send: connection refused');
  });

  test('an edited summary with only empty sections shows one empty section and one empty row', async () => {
    const p = await openDetail({ recording_summary: summaryOf({ sections: [{ heading: ' ', points: [''] }] }, true) });
    const { page } = p;
    await page.locator('div[role="document"]').waitFor();
    expect(await page.locator('[data-section]').count()).toBe(1);
    expect(await page.locator('[data-point]').count()).toBe(1);
    expect(await page.locator('[data-row]').count()).toBe(1);
    expect(await page.locator('[data-point]').evaluate((e) => getComputedStyle(e, '::before').content)).toBe('"Punkt …"');
  });

  test('a row without a server id shows no summary and cannot be opened', async () => {
    const p = await openDetail({}, { ...RECORDING, remoteId: null, title: null, mandant: null });
    const { page } = p;
    await page.clock.runFor(200);
    await expect.poll(() => page.locator('.detail-title').innerText()).toBe('Unbenannte Aufnahme');
    expect(await page.locator('.detail-mandant').count()).toBe(0);
    expect(await page.locator('.detail-foot button').isDisabled()).toBe(true);
    await expect.poll(() => page.locator('.loadstate').count()).toBe(1);
    expect(await callsOf(p, 'recording_summary')).toEqual([]);
  });
});

describe('marks in the browser', () => {
  test.each([
    ['Mandant **Huber** will ==klagen==, *sofort*.', 'Mandant <strong>Huber</strong> will <mark>klagen</mark>, <em>sofort</em>.'],
    ['a < b & c > d <script>', 'a &lt; b &amp; c &gt; d &lt;script&gt;'],
    ['**', '<em></em>'],
    ['*a\nb*', '<em>a\nb</em>'],
    ['==**fett** <i>==', '<mark><strong>fett</strong> &lt;i&gt;</mark>'],
  ])('%j renders and reads back unchanged', async (text, html) => {
    const p = await rig.open({ path: DETAIL_DOC });
    const out = await p.page.evaluate((t) => {
      const { renderInline, inlineToMarkdown } = (window as unknown as Win).detail;
      const div = document.createElement('div');
      div.append(renderInline(t));
      return { html: div.innerHTML, back: inlineToMarkdown(div) };
    }, text);
    expect(out).toEqual({ html, back: text });
  });

  // Markup as the editing leaves it, and the Markdown read from it. A delimiter next to a blank
  // opens or closes nothing in CommonMark, so the blanks at a mark's edges go outside it.
  const READ_BACK: [string, string, string][] = [
    [
      "line breaks, paragraphs and the browser's own bold and italic",
      'Eins<br>Zwei<div>Drei <b>B</b> <i>I</i></div><p>Vier</p><span>Fünf</span><!-- x -->',
      'Eins\nZwei\nDrei **B** *I*\nVierFünf',
    ],
    ['a leading blank', 'Zeugen benennen<strong> sofort</strong>', 'Zeugen benennen **sofort**'],
    ['a trailing blank', '<em>Frist </em>beachten', '*Frist* beachten'],
    ['blanks at both edges', 'Akte<strong>  holen  </strong>heute', 'Akte  **holen**  heute'],
    ['a mark of blanks only', 'Akte<strong> </strong>holen<em>  </em>', 'Akte holen  '],
    ['empty marks', 'Akte<strong></strong> <em></em>holen<mark><b></b></mark>', 'Akte holen'],
    ['nested marks with blanks', '<strong> <em>sofort </em></strong>handeln', ' ***sofort*** handeln'],
    ['a highlight with a blank', '<mark>sofort </mark>handeln', '==sofort== handeln'],
    ['no-break spaces', 'Zeugen\u00a0<strong>\u00a0sofort\u00a0</strong>', 'Zeugen\u00a0\u00a0**sofort**\u00a0'],
    ['a tab and a line break', '<em>\tFrist<br></em>Akte', '\t*Frist*\nAkte'],
  ];
  test('markup reads back as Markdown', async () => {
    const p = await rig.open({ path: DETAIL_DOC });
    const back = await p.page.evaluate((rows) => {
      const div = document.createElement('div');
      return rows.map(([name, html]) => {
        div.innerHTML = html;
        return [name, (window as unknown as Win).detail.inlineToMarkdown(div)];
      });
    }, READ_BACK);
    expect(Object.fromEntries(back)).toEqual(Object.fromEntries(READ_BACK.map(([name, , markdown]) => [name, markdown])));
  });
});

describe('bold and italic on a selection', () => {
  // Blocks as markup, the selection between "[" and "]"; then the markup after the toggle, and
  // the Markdown after a second toggle over the text the first one left selected.
  test.each<[string, string[], 'bold' | 'italic', string[], string[]]>([
    ['plain text becomes bold', ['Klage [bis] Freitag'], 'bold', ['Klage <strong>bis</strong> Freitag'], ['Klage bis Freitag']],
    ['bold is lifted off a part', ['<strong>Huber [GmbH]</strong>'], 'bold', ['<strong>Huber </strong>GmbH'], ['**Huber GmbH**']],
    [
      'a partly bold selection becomes bold as a whole',
      ['Mandant [<strong>Huber</strong> will] klagen'],
      'bold',
      ['Mandant <strong>Huber will</strong> klagen'],
      ['Mandant Huber will klagen'],
    ],
    ["the browser's own b counts as bold", ['<b>[fett]</b> und'], 'bold', ['fett und'], ['**fett** und']],
    [
      'bold is lifted off through an italic, and comes back whole',
      ['<strong>a<em>b[c</em>d]</strong>'],
      'bold',
      ['<strong>a<em>b</em></strong><em>c</em>d'],
      ['**a*bc*d**'],
    ],
    ['italic is lifted off inside a highlight', ['<mark><em>[sofort]</em></mark>'], 'italic', ['<mark>sofort</mark>'], ['*==sofort==*']],
    [
      "bold across a highlight's edge",
      ['<mark>sof[ort</mark> hand]eln'],
      'bold',
      ['<mark>sof<strong>ort</strong></mark><strong> hand</strong>eln'],
      ['==sofort== handeln'],
    ],
    [
      'a selection over two blocks, one part already bold',
      ['Eins [zwei', '<strong>drei</strong>] vier'],
      'bold',
      ['Eins <strong>zwei</strong>', '<strong>drei</strong> vier'],
      ['Eins zwei', 'drei vier'],
    ],
  ])('%s', async (_name, blocks, kind, html, again) => {
    const p = await rig.open({ path: DETAIL_DOC });
    const out = await p.page.evaluate(
      ([blocks, kind]) => {
        const { toggleEmphasis, inlineToMarkdown } = (window as unknown as Win).detail;
        const els = blocks.map((b) => {
          const el = document.createElement('div');
          el.innerHTML = b;
          document.body.append(el);
          return el;
        });
        const range = document.createRange();
        for (const el of els) {
          const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let t = walk.nextNode() as Text | null; t; t = walk.nextNode() as Text | null) {
            for (const [mark, set] of [['[', 'setStart'], [']', 'setEnd']] as const) {
              const at = t.data.indexOf(mark);
              if (at < 0) continue;
              t.deleteData(at, 1);
              range[set](t, at);
            }
          }
        }
        const after = toggleEmphasis(range, els, kind)!;
        const html = els.map((e) => e.innerHTML);
        toggleEmphasis(after, els, kind);
        return { html, again: els.map((e) => inlineToMarkdown(e)) };
      },
      [blocks, kind] as const,
    );
    expect(out).toEqual({ html, again });
  });
});

describe('ask panel', () => {
  const citation = (speaker: string | null, start: number, quote: string) => ({
    recordingId: 'srv-42',
    recordingTitle: 'Erstgespräch Huber',
    mandant: 'Huber GmbH',
    speaker,
    start,
    end: start + 4,
    quote,
  });
  const answer = (text: string, citations: unknown[] = []) => ok({ answer: text, citations, retrieved: citations.length });

  test('asks with the earlier turns, shows answers with their sources and opens a source in the dashboard', async () => {
    const p = await openDetail({ recording_summary: summaryOf(STRUCTURED), recording_ask: { hold: true }, recording_open_in_dashboard: ok(null) });
    const { page } = p;
    const panel = page.locator('.ask-panel');
    const field = panel.getByPlaceholder('z. B. Welche Fristen wurden hier besprochen?');
    const send = panel.getByRole('button', { name: /Fragen|Suche läuft/ });
    await expect.poll(() => panel.locator('.ask-intro').innerText()).toBe(
      'Stellen Sie eine Frage zu dieser Aufnahme. Die Antwort nennt die passende Stelle im Gespräch, die Sie im Dashboard anhören können.',
    );
    expect(await field.getAttribute('maxlength')).toBe('2000');

    // Blanks only: nothing to send, by button or by Enter.
    await field.fill('   ');
    expect(await send.isDisabled()).toBe(true);
    await field.press('Enter');
    expect(await callsOf(p, 'recording_ask')).toEqual([]);

    await field.fill('  Welche Fristen?  ');
    await send.click();
    await expect.poll(() => callsOf(p, 'recording_ask')).toEqual([{ remoteId: 'srv-42', question: 'Welche Fristen?', history: [] }]);
    expect(await field.inputValue()).toBe('');
    expect(await send.innerText()).toBe('Suche läuft …');
    expect(await send.isDisabled()).toBe(true);
    expect(await panel.locator('.ask-q').allInnerTexts()).toEqual(['Welche Fristen?']);
    expect(await panel.locator('.ask-typing').innerText()).toBe('Antwort wird erstellt …');
    expect(await panel.locator('.ask-intro').count()).toBe(0);

    await p.release(
      'recording_ask',
      answer('Die Klage ist bis Freitag\neinzureichen.', [
        citation('Frau Huber', 125.7, 'Bis Freitag\nmuss das raus.'),
        citation(null, 3600, 'Die Akte fehlt.'),
      ]),
    );
    await expect.poll(() => panel.locator('.ask-answer').allInnerTexts()).toEqual(['Die Klage ist bis Freitag\neinzureichen.']);
    expect(await send.innerText()).toBe('Fragen');
    expect(await panel.locator('.srcs-label').innerText()).toBe('QUELLEN (2)');
    const rows = panel.locator('.src-row');
    expect(await rows.evaluateAll((els) => els.map((e) => (e as HTMLElement).innerText.split('\n').join(' ')))).toEqual([
      '1 Frau Huber 02:05',
      '2 Ausschnitt 1:00:00',
    ]);
    expect(await panel.locator('.src-quote').first().isVisible()).toBe(false);
    await rows.first().click();
    expect(await panel.locator('.src-quote').first().innerText()).toBe('Bis Freitag\nmuss das raus.');
    await panel.getByRole('button', { name: 'zur Audiostelle im Dashboard' }).first().click();
    await expect.poll(() => callsOf(p, 'recording_open_in_dashboard')).toEqual([{ remoteId: 'srv-42', t: 125 }]);

    // Shift+Enter breaks the line; Enter sends, with the first turn as history.
    await field.click();
    await page.keyboard.type('Und wer');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('macht es?');
    expect(await field.inputValue()).toBe('Und wer\nmacht es?');
    await page.keyboard.press('Enter');
    await expect.poll(() => callsOf(p, 'recording_ask')).toHaveLength(2);
    await p.release('recording_ask', answer('RA Weber.'));
    await expect.poll(() => panel.locator('.ask-answer').count()).toBe(2);
    expect(await panel.locator('.srcs-label').count()).toBe(1);

    await field.fill('Noch etwas?');
    await page.keyboard.press('Enter');
    await expect.poll(() => callsOf(p, 'recording_ask')).toHaveLength(3);
    expect((await callsOf(p, 'recording_ask'))[2]).toEqual({
      remoteId: 'srv-42',
      question: 'Noch etwas?',
      history: [
        { question: 'Welche Fristen?', answer: 'Die Klage ist bis Freitag\neinzureichen.' },
        { question: 'Und wer\nmacht es?', answer: 'RA Weber.' },
      ],
    });
  });

  test('a failed question shows its text and comes back into the field; the thread stays', async () => {
    const p = await openDetail({
      recording_summary: summaryOf(STRUCTURED),
      recording_ask: [{ ok: false, error: { code: 'ApiError', message: 'HTTP 503 Service Unavailable: busy' } }, answer('Ja.', [citation(null, 59.9, 'Frist')])],
      recording_open_in_dashboard: { ok: false, error: { code: 'NotAuthenticated' } },
    });
    const { page } = p;
    const panel = page.locator('.ask-panel');
    const field = panel.getByPlaceholder('z. B. Welche Fristen wurden hier besprochen?');
    await field.fill(' Gibt es Fristen? ');
    await field.press('Enter');
    await expect.poll(() => panel.locator('.err').innerText()).toBe('HTTP 503 Service Unavailable: busy');
    expect(await field.inputValue()).toBe('Gibt es Fristen?');
    expect(await panel.locator('.ask-turn').count()).toBe(0);
    expect(await panel.locator('.ask-intro').count()).toBe(1);

    await field.press('Enter');
    await expect.poll(() => panel.locator('.ask-answer').allInnerTexts()).toEqual(['Ja.']);
    expect(await panel.locator('.err').count()).toBe(0);
    expect((await callsOf(p, 'recording_ask'))[1].question).toBe('Gibt es Fristen?');

    await panel.locator('.src-row').click();
    await panel.getByRole('button', { name: 'zur Audiostelle im Dashboard' }).click();
    await expect.poll(() => panel.locator('.err').innerText()).toBe('NotAuthenticated');
    expect(await callsOf(p, 'recording_open_in_dashboard')).toEqual([{ remoteId: 'srv-42', t: 59 }]);
  });
});
