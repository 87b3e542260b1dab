import { describe, expect, test } from 'vitest';
import { NONCE_PLACEHOLDER } from './server';
import { useRig } from './rig';

const rig = useRig();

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
    const p = await rig.open({ noGoto: true });
    let letScriptRun!: () => void;
    const scriptHeld = new Promise<void>((resolve) => (letScriptRun = resolve));
    await p.page.route(`**${rig.files().pageScript}`, async (route) => {
      await scriptHeld;
      await route.continue();
    });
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

    letScriptRun();
    await p.page.locator('#boot-splash').waitFor({ state: 'detached' });
    await expect.poll(() => p.page.locator('#app .loadstate--splash').innerText()).toBe('Q\nQuorvel\nWird geladen …');
    expect(await p.page.title()).toBe('Quorvel');
    expect(await p.page.locator('html').getAttribute('lang')).toBe('de');
  });

  test('the boot splash stays when the page script cannot run', async () => {
    const p = await rig.open({ noGoto: true });
    await p.page.route(`**${rig.files().pageScript}`, (route) => route.abort());
    await p.goto('/');
    await p.page.waitForLoadState('load');
    expect(await p.page.locator('#boot-splash').isVisible()).toBe(true);
    expect(await p.page.locator('#app').innerHTML()).toBe('');
  });

  test('under reduced motion the logos hold still and the loading line still pulses', async () => {
    const p = await rig.open({ reducedMotion: 'reduce', noGoto: true });
    let letScriptRun!: () => void;
    const scriptHeld = new Promise<void>((resolve) => (letScriptRun = resolve));
    await p.page.route(`**${rig.files().pageScript}`, async (route) => {
      await scriptHeld;
      await route.continue();
    });
    await p.page.goto(p.url + '/', { waitUntil: 'commit' });
    const animation = (selector: string) =>
      p.page.locator(selector).evaluate((e) => getComputedStyle(e).animationName);
    await p.page.locator('.boot-logo').waitFor();
    expect(await animation('.boot-logo')).toBe('none');
    letScriptRun();
    await p.page.locator('#app .loadstate__logo').waitFor();
    expect(await animation('#app .loadstate__logo')).toBe('none');
    expect(await animation('#app .loadstate__sub')).toBe('v-pulse');
  });

  test('an unknown path is answered with the document', async () => {
    const p = await rig.open({ path: '/settings' });
    await p.page.locator('#app .loadstate--splash').waitFor();
    expect(await p.page.locator('#boot-splash').count()).toBe(0);
  });
});
