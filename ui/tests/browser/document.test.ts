import { describe, expect, test } from 'vitest';
import { NONCE_PLACEHOLDER } from './server';
import { useRig, type PageRig } from './rig';

const rig = useRig();
// The status read never answers, so the application's splash stays on screen.
const statusHeld = { answers: { auth_status: { hold: true } } } as const;

/** Holds the page script back until the returned function is called. */
async function holdPageScript(p: PageRig): Promise<() => void> {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await p.page.route(`**${rig.files().pageScript}`, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

describe('page document', () => {
  test('the build holds the document, its style sheet, the page script and the confirm chunk', () => {
    const { files, pageScript, askScript, styleSheet } = rig.files();
    expect([...files.keys()].sort()).toEqual(['/index.html', askScript, pageScript, styleSheet].sort());
    expect(pageScript).toMatch(/^\/assets\/index-[\w-]+\.js$/);
    expect(styleSheet).toMatch(/^\/assets\/index-[\w-]+\.css$/);
    expect(askScript).toMatch(/^\/assets\/ask-[\w-]+\.js$/);
    const html = files.get('/index.html')!.toString('utf8');
    expect(html).toContain(`<style nonce="${NONCE_PLACEHOLDER}">`);
    expect(html).not.toMatch(/\sstyle=/);
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)/);
  });

  test('shows the boot splash until the script has mounted the application, then removes it', async () => {
    const p = await rig.open({ ...statusHeld, noGoto: true });
    const letScriptRun = await holdPageScript(p);
    const response = await p.page.goto(p.url + '/', { waitUntil: 'commit' });
    const splash = p.page.locator('#boot-splash');
    await expect.poll(() => splash.innerText()).toBe('Q\nQuorvel\nWird geladen …');
    expect(await p.page.locator('#app').innerHTML()).toBe('');
    // The nonce'd style element was admitted: the splash has its layout and colours.
    expect(await splash.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgb(251, 250, 248)');
    expect(await splash.evaluate((e) => getComputedStyle(e).position)).toBe('fixed');
    expect(await p.page.locator('.boot-logo').evaluate((e) => getComputedStyle(e).animationName)).toBe(
      'boot-logo-pulse',
    );

    const policy = response!.headers()['content-security-policy'];
    const nonce = /'nonce-([^']+)'/.exec(policy)?.[1];
    expect(nonce).toBeTruthy();
    expect(await p.page.locator('style').evaluate((e) => (e as HTMLStyleElement).nonce)).toBe(nonce);

    const face = (selector: string) => p.page.locator(selector).evaluate((e) => getComputedStyle(e).fontFamily);
    const bootFace = await face('.boot-sub');

    letScriptRun();
    await p.page.locator('#boot-splash').waitFor({ state: 'detached' });
    await expect.poll(() => p.page.locator('#app .loadstate--splash').innerText()).toBe('Q\nQuorvel\nWird geladen …');
    // The loading line keeps its face through the hand-over.
    expect(await face('#app .loadstate__sub')).toBe(bootFace);
    expect(await p.page.title()).toBe('Quorvel');
    expect(await p.page.locator('html').getAttribute('lang')).toBe('de');
  });

  test('the boot splash stays when the page script cannot run', async () => {
    const p = await rig.open({ ...statusHeld, noGoto: true });
    await p.page.route(`**${rig.files().pageScript}`, (route) => route.abort());
    await p.goto('/');
    await p.page.waitForLoadState('load');
    expect(await p.page.locator('#boot-splash').isVisible()).toBe(true);
    expect(await p.page.locator('#app').innerHTML()).toBe('');
  });

  test('under reduced motion the logos and skeleton bars hold still, the loading line and live dot pulse', async () => {
    const p = await rig.open({ ...statusHeld, reducedMotion: 'reduce', noGoto: true });
    const letScriptRun = await holdPageScript(p);
    await p.page.goto(p.url + '/', { waitUntil: 'commit' });
    const animation = (selector: string) =>
      p.page.locator(selector).evaluate((e) => getComputedStyle(e).animationName);
    await p.page.locator('.boot-logo').waitFor();
    expect(await animation('.boot-logo')).toBe('none');
    letScriptRun();
    await p.page.locator('#app .loadstate__logo').waitFor();
    expect(await animation('#app .loadstate__logo')).toBe('none');
    expect(await animation('#app .loadstate__sub')).toBe('v-pulse');
    await p.page.evaluate(() =>
      document
        .querySelector('#app')!
        .insertAdjacentHTML('beforeend', '<div class="skel__bar"></div><div class="rec"><span class="live"></span></div>'),
    );
    expect(await animation('.skel__bar')).toBe('none');
    expect(await animation('.rec .live')).toBe('live-pulse');
  });

  test('an unknown path is answered with the document', async () => {
    const p = await rig.open({ ...statusHeld, path: '/settings' });
    await p.page.locator('#app .loadstate--splash').waitFor();
    expect(await p.page.locator('#boot-splash').count()).toBe(0);
  });
});

describe('style sheet', () => {
  // Markup as the views build it, each view under its marker class.
  const markup = `
    <div class="main"><div class="topbar"></div><div class="err">x</div>
      <div class="cm-count"><button class="cm-count__btn">1</button></div></div>
    <div class="detail"><div class="topbar"><div class="min-w-0"><div class="detail-title">${'Sehr langer Titel '.repeat(20)}</div></div></div>
      <div class="err">x</div></div>
    <div class="rec"><div class="spk-count"><span class="spk-count__label">Sprecher</span></div></div>
    <div class="updbar"><span class="upd-text"><span class="upd-notes">Hinweise</span></span></div>
    <div class="topbar" id="loose"></div>`;

  const expected: [string, string, string][] = [
    ['.main .topbar', 'padding', '18px 22px 12px'],
    ['.detail .topbar', 'padding', '16px 22px'],
    ['#loose', 'padding', '0px'],
    ['.main .err', 'border-top-width', '1px'],
    ['.main .err', 'border-radius', '0px'],
    ['.detail .err', 'border-radius', '6px'],
    ['.detail .err', 'border-top-width', '0px'],
    ['.rec .spk-count__label', 'color', 'rgb(119, 119, 119)'],
    ['.rec .spk-count', 'border-top-color', 'rgba(0, 0, 0, 0.12)'],
    ['.main .cm-count__btn', 'border-top-color', 'rgba(0, 0, 0, 0.12)'],
    ['.updbar .upd-notes', 'color', 'rgb(106, 98, 86)'],
    ['.detail .detail-title', 'text-overflow', 'ellipsis'],
    ['body', 'font-feature-settings', '"cv01", "ss01"'],
    ['.detail .detail-title', 'font-feature-settings', 'normal'],
  ];

  test('each view keeps its own rules for shared class names, and unset names show their fallbacks', async () => {
    const p = await rig.open(statusHeld);
    await p.page.locator('#app .loadstate').waitFor();
    await p.page.evaluate((html) => document.querySelector('#app')!.insertAdjacentHTML('beforeend', html), markup);
    const actual = await p.page.evaluate(
      (rows) => rows.map(([sel, prop]) => [sel, prop, getComputedStyle(document.querySelector(sel)!).getPropertyValue(prop)]),
      expected,
    );
    expect(actual).toEqual(expected);
  });

  test('at the smallest window a long title is shortened, not wrapped', async () => {
    const p = await rig.open(statusHeld);
    await p.page.setViewportSize({ width: 560, height: 480 });
    await p.page.locator('#app .loadstate').waitFor();
    await p.page.evaluate((html) => document.querySelector('#app')!.insertAdjacentHTML('beforeend', html), markup);
    const title = p.page.locator('.detail .detail-title');
    const box = await title.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth, height: e.clientHeight }));
    expect(box.client).toBeLessThanOrEqual(560);
    expect(box.scroll).toBeGreaterThan(box.client);
    expect(box.height).toBeLessThan(40);
  });
});
