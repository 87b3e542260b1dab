// Every card, pane and dialog in the window's two sizes: the document stays within the window,
// the state's main button is inside it and can be pressed where it is drawn, and no text box is
// narrower than its longest word (a one-line text: than the whole text).
import { describe, expect, test } from 'vitest';
import { ok, quietLibrary, refused, signedIn, signedOut, storedSettings } from './frame-fixtures';
import { useRig, type Answers, type PageRig } from './rig';
import { item, RUNNING, WINDOW_SIZES as SIZES } from './views-fixture';

const rig = useRig();

const signIn: Answers = {
  auth_status: ok(signedOut),
  auth_request_magic_link: ok(null),
  auth_verify_magic_link: refused({ code: 'NotAuthenticated' }),
};
// Texts that fit the smallest window, so a one-line text that shortens was given too little room.
const user = { ...signedIn, user: { ...signedIn.user, email: 'anna@kanzlei-berg.de' }, tenant: { id: 't1', name: 'Kanzlei Berg' } };
const library: Answers = {
  auth_status: ok(user),
  ...quietLibrary,
  recordings_list: ok([
    item('wait', { status: 'awaiting_consent', localId: 'l1', consentPending: true, title: 'Mandantengespräch ohne Einwilligung' }),
    item('done', { status: 'completed', localId: 'l2', remoteId: 'r2', canOpen: true, title: 'Erstgespräch', mandant: 'Huber GmbH' }),
  ]),
  voice_recognition_enabled: ok(true),
};
const recording: Answers = { auth_status: ok(user), ...quietLibrary, recording_current: ok(RUNNING), recording_update_metadata: ok(null) };
const settings: Answers = {
  auth_status: ok(user),
  ...quietLibrary,
  settings_get_all: ok(storedSettings),
  list_input_devices: ok([{ id: 'USB Headset', name: 'USB Headset', isDefault: true }]),
  'plugin:app|version': ok('0.1.123'),
};

type Reach = (p: PageRig) => Promise<unknown>;

const press = (p: PageRig, name: string) => p.page.getByRole('button', { name, exact: true }).click();
/** `first`, then a press on the button `name`. */
const thenPress = (first: Reach, name: string): Reach => async (p) => {
  await first(p);
  await press(p, name);
};
const address: Reach = (p) => p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.de');
const token: Reach = async (p) => {
  await thenPress(address, 'Magic-Link senden')(p);
  await p.page.getByLabel('Token aus der E-Mail').fill('abc123');
};
const rows: Reach = (p) => p.page.locator('.main .v-row').first().waitFor();
const pane = (name: string): Reach => async (p) => {
  await p.page.locator('.main .list-empty').waitFor();
  await p.emit('tray:open_settings');
  await p.page.locator('.setwin h2').waitFor();
  await p.page.getByRole('navigation').getByRole('button', { name }).click();
};

interface State {
  state: string;
  answers: Answers;
  reach: Reach;
  /** The button that must be inside the window. */
  button: string;
}

const STATES: State[] = [
  { state: 'sign-in, address', answers: signIn, reach: address, button: 'Magic-Link senden' },
  {
    state: 'sign-in, address refused',
    answers: signIn,
    reach: async (p) => {
      await p.page.getByLabel('E-Mail-Adresse').fill('anna.berg@kanzlei-berg.d');
      await press(p, 'Magic-Link senden');
    },
    button: 'Magic-Link senden',
  },
  { state: 'sign-in, token', answers: signIn, reach: token, button: 'Anmelden' },
  {
    state: 'sign-in, token refused',
    answers: signIn,
    reach: async (p) => {
      await thenPress(token, 'Anmelden')(p);
      await p.page.getByRole('button', { name: 'Neuen Link anfordern' }).waitFor();
    },
    button: 'Anmelden',
  },
  { state: 'library', answers: library, reach: rows, button: 'Aufnahme starten' },
  { state: 'consent dialog', answers: library, reach: thenPress(rows, 'Einwilligung dokumentieren'), button: 'Bestätigen & hochladen' },
  { state: 'recording', answers: recording, reach: (p) => p.page.locator('.rec').waitFor(), button: 'Aufnahme beenden' },
  {
    state: 'speaker question',
    answers: recording,
    reach: thenPress((p) => press(p, 'Einwilligung bestätigen'), 'Aufnahme beenden'),
    button: 'Überspringen & beenden',
  },
  { state: 'settings, Aufnahme', answers: settings, reach: pane('Aufnahme'), button: 'Schließen' },
  { state: 'settings, Konto', answers: settings, reach: pane('Konto'), button: 'Daten löschen' },
  { state: 'settings, Konto, removal asked', answers: settings, reach: thenPress(pane('Konto'), 'Daten löschen'), button: 'Endgültig löschen' },
  { state: 'settings, Kürzel', answers: settings, reach: pane('Kürzel'), button: 'Schließen' },
  { state: 'settings, Erweitert', answers: settings, reach: pane('Erweitert'), button: 'Nach Updates suchen' },
];

/** What is wrong with the window's picture, measured in the page; nothing when all is well. */
function faults(button: Element): string[] {
  const out: string[] = [];
  const doc = document.documentElement;
  if (doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight) out.push(`document ${doc.scrollWidth}×${doc.scrollHeight}`);
  const r = button.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight || !button.contains(hit)) {
    out.push(`"${button.textContent!.trim()}" at ${Math.round(r.left)},${Math.round(r.top)} not pressable`);
  }
  const walker = document.createTreeWalker(document.getElementById('app')!, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const parent = node.parentElement!;
    if (!node.data.trim() || parent.closest('select') || parent.getClientRects().length === 0) continue;
    let box = parent;
    while (getComputedStyle(box).display === 'inline' && box.parentElement) box = box.parentElement;
    const style = getComputedStyle(box);
    const room = Math.round(box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
    if (/^(nowrap|pre)$/.test(getComputedStyle(parent).whiteSpace)) {
      if (box.scrollWidth > box.clientWidth + 1) out.push(`"${node.data.trim()}" shortened to ${room}px`);
      continue;
    }
    // Units the line may not break inside: words, split after their hyphens.
    for (const m of node.data.matchAll(/[^\s\-‐]+[\-‐]?/g)) {
      const range = document.createRange();
      range.setStart(node, m.index!);
      range.setEnd(node, m.index! + m[0].length);
      const width = Math.round(range.getBoundingClientRect().width);
      if (range.getClientRects().length > 1 || width > room + 1) out.push(`"${m[0]}" (${width}px) in ${room}px`);
    }
  }
  return out;
}

describe('layout in the window sizes', () => {
  test.each(STATES)('$state', async ({ answers, reach, button }) => {
    const p = await rig.open({ answers });
    await reach(p);
    const target = p.page.getByRole('button', { name: button, exact: true });
    await target.waitFor();
    const seen: string[] = [];
    for (const size of SIZES) {
      await p.page.setViewportSize(size);
      for (const fault of await target.evaluate(faults)) seen.push(`${size.width}×${size.height}: ${fault}`);
    }
    expect(seen).toEqual([]);
  });
});

test('a refusal on the sign-in card is scrolled into view in the smallest window', async () => {
  const p = await rig.open({ answers: signIn });
  await p.page.setViewportSize({ width: 560, height: 480 });
  await STATES.find((s) => s.state === 'sign-in, token refused')!.reach(p);
  for (const shown of [p.page.getByRole('alert'), p.page.getByRole('button', { name: 'Neuen Link anfordern' })]) {
    await expect
      .poll(() =>
        shown.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        }),
      )
      .toBe(true);
  }
});

// Titles longer than any row: the dot stays beside the title, which ends in an ellipsis, and the
// badges and buttons stay on its line where they leave it room, else they wrap under it.
const LONG = 'Quartalsbesprechung mit der Geschäftsführung über die Umstrukturierung der Abteilungen und die Planung des nächsten Geschäftsjahres';
const WORD = 'Donaudampfschifffahrtselektrizitätenhauptbetriebswerkbauunterbeamtengesellschaft';
const longTitles: Answers = {
  ...library,
  recordings_list: ok([
    item('open', { status: 'completed', localId: 'l1', remoteId: 'r1', canOpen: true, title: LONG, mandant: 'Huber GmbH' }),
    item('word', { status: 'completed', localId: 'l2', remoteId: 'r2', canOpen: true, title: WORD }),
    item('dash', { status: 'failed', remoteId: 'r3', canOpen: true, title: LONG, errorMessage: 'Transkription fehlgeschlagen' }),
    item('wait', { status: 'awaiting_consent', localId: 'l4', consentPending: true, title: LONG }),
  ]),
};
/** Each row's key and whether its badges and buttons stay on the title's line. */
const LONG_ROWS = [
  { row: 0, what: 'a long title beside a badge, the chevron and delete', oneLine: true },
  { row: 1, what: 'one long word beside a badge, the chevron and delete', oneLine: true },
  { row: 2, what: 'a long title beside a badge, the dashboard and delete buttons', oneLine: true },
  { row: 3, what: 'a long title above two badges, the consent button and delete', oneLine: false },
];

describe('library rows with titles longer than the window', () => {
  test.each(SIZES)('$width×$height', async (size) => {
    const p = await rig.open({ answers: longTitles });
    await p.page.setViewportSize(size);
    await expect.poll(() => p.page.locator('.main .v-row').count()).toBe(LONG_ROWS.length);
    const seen = await p.page.locator('.main .v-rowlist').evaluate((list, rows) => {
      const box = (e: Element) => e.getBoundingClientRect();
      const beside = (a: DOMRect, b: DOMRect) => a.top < b.bottom && a.bottom > b.top;
      return rows.map(({ row, what, oneLine }) => {
        const r = list.querySelectorAll('.v-row')[row];
        const title = r.querySelector<HTMLElement>('.v-row__title')!;
        const main = box(r.querySelector('.row-main')!);
        const ends = [...r.querySelectorAll('.v-badge, button, .row-chev')].map(box);
        const parts = [box(r.querySelector('.v-row__state')!), box(title), ...ends];
        return {
          what,
          dotBesideTitle: beside(parts[0], main) && parts[0].right <= box(title).left,
          ellipsised: title.scrollWidth > title.clientWidth && getComputedStyle(title).textOverflow === 'ellipsis',
          inWindow: parts.every((b) => b.left >= 0 && b.right <= innerWidth),
          endsBesideTitle: ends.every((b) => beside(b, main) && b.left >= main.right),
          endsUnderTitle: ends.every((b) => b.top >= main.bottom),
        };
      });
    }, LONG_ROWS);
    expect(seen).toEqual(
      LONG_ROWS.map(({ what, oneLine }) => ({
        what,
        dotBesideTitle: true,
        ellipsised: true,
        inWindow: true,
        endsBesideTitle: oneLine,
        endsUnderTitle: !oneLine,
      })),
    );
    expect(await p.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth)).toBe(true);
  });
});
