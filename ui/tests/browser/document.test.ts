import { describe, expect, test } from 'vitest';
import { ok, quietLibrary, signedIn } from './frame-fixtures';
import { NONCE_PLACEHOLDER } from './server';
import { useRig, type PageRig } from './rig';
import { RUNNING } from './views-fixture';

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
    const answers = {
      ...quietLibrary,
      auth_status: { hold: true },
      recordings_list: { hold: true },
      recording_start: ok(null),
    } as const;
    const p = await rig.open({ answers, reducedMotion: 'reduce', noGoto: true });
    const letScriptRun = await holdPageScript(p);
    await p.page.goto(p.url + '/', { waitUntil: 'commit' });
    const animation = (selector: string) =>
      p.page.locator(selector).first().evaluate((e) => getComputedStyle(e).animationName);
    await p.page.locator('.boot-logo').waitFor();
    expect(await animation('.boot-logo')).toBe('none');
    letScriptRun();
    await p.page.locator('#app .loadstate__logo').waitFor();
    expect(await animation('#app .loadstate__logo')).toBe('none');
    expect(await animation('#app .loadstate__sub')).toBe('v-pulse');
    // Signed in, the library's skeleton while its list loads; then a recording.
    await p.release('auth_status', ok(signedIn));
    await p.page.clock.runFor(150);
    await p.page.locator('.skel__bar').first().waitFor();
    expect(await animation('.skel__bar')).toBe('none');
    await p.setAnswer('recording_current', ok(RUNNING));
    await p.page.getByRole('button', { name: 'Aufnahme starten' }).click();
    await p.page.locator('.rec .live').waitFor();
    expect(await animation('.rec .live')).toBe('live-pulse');
  });

  test('an unknown path is answered with the document', async () => {
    const p = await rig.open({ ...statusHeld, path: '/settings' });
    await p.page.locator('#app .loadstate--splash').waitFor();
    expect(await p.page.locator('#boot-splash').count()).toBe(0);
  });
});
