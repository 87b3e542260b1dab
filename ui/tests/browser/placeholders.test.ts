import { expect, test } from 'vitest';
import { buildProbe, PROBE_PATH } from './probe-build';
import { useRig, type PageRig } from './rig';

type Probe = typeof import('./probe');
type Win = Window & { probe: Probe; mounted: Record<string, unknown> };

const rig = useRig(buildProbe);

async function open(): Promise<PageRig> {
  const p = await rig.open({ answers: { auth_status: { hold: true } } });
  await p.page.evaluate(`import(${JSON.stringify(PROBE_PATH)}).then((m) => { window.probe = m; window.mounted = {}; })`);
  return p;
}

/** Mounts a placeholder into a fresh element with the given id. */
async function place(p: PageRig, id: string, kind: 'LoadState' | 'Skeleton', props: Record<string, unknown>) {
  await p.page.evaluate(
    ([id, kind, props]) => {
      const w = window as unknown as Win;
      const target = document.createElement('div');
      target.id = id;
      document.body.append(target);
      w.mounted[id] = w.probe.mount(w.probe[kind] as never, { target, props: props as never });
    },
    [id, kind, props] as const,
  );
}

test('a loading card shows only after its delay, never when removed before; the splash shows at once', async () => {
  const p = await open();
  await place(p, 'early', 'LoadState', { title: 'Aufnahmen werden geladen' });
  await place(p, 'late', 'LoadState', { variant: 'block', title: 'Keine Aufnahmen', subtitle: 'Starten Sie eine Aufnahme.' });
  await place(p, 'splash', 'LoadState', { variant: 'splash', title: 'Quorvel', subtitle: 'Wird geladen …', delayMs: 5000 });
  expect(await p.page.locator('#splash .loadstate--splash').innerText()).toBe('Q\nQuorvel\nWird geladen …');
  await p.page.clock.runFor(199);
  expect(await p.page.locator('#early [role="status"], #late [role="status"]').count()).toBe(0);
  await p.page.evaluate(() => {
    const w = window as unknown as Win;
    w.probe.unmount(w.mounted.early as never);
  });
  await p.page.clock.runFor(1000);
  expect(await p.page.locator('#early').innerText()).toBe('');
  const block = p.page.locator('#late [role="status"]');
  expect(await block.getAttribute('class')).toBe('loadstate loadstate--block');
  expect(await block.innerText()).toBe('Keine Aufnahmen\nStarten Sie eine Aufnahme.');
});

test('skeleton bars take their widths from the cycle; rows narrow the title bar', async () => {
  const p = await open();
  await place(p, 'lines', 'Skeleton', { count: 10, framed: true });
  await place(p, 'rows', 'Skeleton', { variant: 'rows', count: 3, framed: true });
  await p.page.clock.runFor(149);
  expect(await p.page.locator('#lines .skel__bar').count()).toBe(0);
  await p.page.clock.runFor(1);
  const widths = (selector: string) =>
    p.page.locator(selector).evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.width));
  expect(await widths('#lines .skel__bar')).toEqual(['92%', '78%', '88%', '62%', '84%', '71%', '90%', '55%', '92%', '78%']);
  expect(await p.page.locator('#lines > div').getAttribute('class')).toBe('skel skel--lines');
  expect(await widths('#rows .skel__bar--title')).toEqual(['72%', '58%', '68%']);
  expect(await widths('#rows .skel__bar--meta')).toEqual(['', '', '']);
  const rows = p.page.locator('#rows > div');
  expect(await rows.getAttribute('class')).toBe('skel skel--rows skel--framed');
  expect(await rows.getAttribute('aria-label')).toBe('Lädt …');
});
