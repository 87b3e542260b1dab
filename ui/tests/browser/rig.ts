// The browser rig: Debian's Chromium driven by playwright-core against the built page, with the
// shell's own bridge script loaded over a stub of the host's message handler. Every test fails
// when the page reports a policy violation or an uncaught error.
//
//   const rig = useRig();                        // top level of a test file
//   const p = await rig.open({ answers: { auth_status: { ok: true, value: { authenticated: false } } } });
//   await p.page.getByRole('button', { name: 'Magic-Link senden' }).click();
//   expect(await p.calls()).toContain('{"cmd":"auth_request_magic_link","args":{"email":"a@kanzlei.de"}}');
//   await p.emit('auth:expired');                 // to the page's subscriptions
//   await p.page.clock.runFor(4000);              // timers run only on the fake clock
//
// Every page runs on Playwright's fake clock, held still at `now` from its first script on: no
// timer fires and Date.now() does not move until a test moves the clock (runFor), however slow
// the machine. An installed clock that is not paused would follow real time.
//
// Answers: an envelope, a list of envelopes used in turn, or {hold: true} until p.release(); see
// stub.js. Commands without an answer are refused with a text, as the shell refuses unknown ones.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { readPageFiles, startPageServer, type PageFiles, type PageServer } from './server';

const uiDir = fileURLToPath(new URL('../../', import.meta.url));
/** The script the shell injects at document start: the very file, never a copy. */
export const BRIDGE_SCRIPT = fileURLToPath(new URL('../../../src/shell/bridge.js', import.meta.url));
const STUB_SCRIPT = readFileSync(fileURLToPath(new URL('./stub.js', import.meta.url)), 'utf8');

/** Where the page's clock stands at load unless a test names its own time. */
export const CLOCK_START = new Date('2030-01-07T09:00:00.000Z');

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export type Envelope =
  | { ok: true; value: unknown; channel?: { arg: string; messages: unknown[] }; keys?: number }
  | { ok: false; error: unknown; keys?: number }
  | { hold: true };
export type Answers = Record<string, Envelope | Envelope[]>;

export interface Violation {
  directive: string;
  blocked: string;
  sample: string;
}

export interface OpenOptions {
  /** The host's answers by command name. */
  answers?: Answers;
  /** The page's time, held still until a test moves the clock; CLOCK_START unless given. */
  now?: Date;
  reducedMotion?: 'reduce' | 'no-preference';
  /** Leave the page unloaded, e.g. to route requests first. */
  noGoto?: boolean;
  path?: string;
}

export interface PageRig {
  page: Page;
  url: string;
  /** Every text the page posted to the host, in order. */
  calls(): Promise<string[]>;
  /** Emits a host event to the page's subscriptions; `keys`: the key presses sent with it. */
  emit(event: string, payload?: unknown, keys?: number): Promise<void>;
  setAnswer(cmd: string, answer: Envelope | Envelope[]): Promise<void>;
  /** Answers a call that is waiting under {hold: true}. */
  release(cmd: string, answer: Envelope): Promise<void>;
  goto(path?: string): ReturnType<Page['goto']>;
}

export interface Rig {
  files(): PageFiles;
  server(): PageServer;
  open(options?: OpenOptions): Promise<PageRig>;
  violations: Violation[];
  pageErrors: string[];
}

/** Sets up the browser and server for one test file; call at the file's top level. */
export function useRig(extra?: () => Promise<Map<string, Buffer>>): Rig {
  let browser: Browser;
  let files: PageFiles;
  let server: PageServer;
  let contexts: BrowserContext[] = [];
  const rig: Rig = {
    files: () => files,
    server: () => server,
    violations: [],
    pageErrors: [],
    async open(options: OpenOptions = {}) {
      const context = await browser.newContext({
        viewport: { width: 760, height: 640 },
        reducedMotion: options.reducedMotion ?? 'no-preference',
        locale: 'de-DE',
        timezoneId: 'Europe/Berlin',
      });
      contexts.push(context);
      const page = await context.newPage();
      await page.exposeBinding('__rigViolation', (_source, v: Violation) => {
        rig.violations.push(v);
      });
      page.on('pageerror', (e) => rig.pageErrors.push(String(e)));
      page.on('console', (m) => {
        if (/Content Security Policy/i.test(m.text())) rig.pageErrors.push(m.text());
      });
      await page.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (e) => {
          (window as unknown as { __rigViolation(v: Violation): void }).__rigViolation({
            directive: e.violatedDirective,
            blocked: e.blockedURI,
            sample: e.sample,
          });
        });
      });
      await page.addInitScript({ content: `${STUB_SCRIPT}(${JSON.stringify(options.answers ?? {})});` });
      await page.addInitScript({ path: BRIDGE_SCRIPT });
      // Installed a minute early, then paused at the start: pausing replays in the new document
      // as a plain jump, and the minute keeps the jump forward however long the install took.
      const now = (options.now ?? CLOCK_START).getTime();
      await page.clock.install({ time: now - 60_000 });
      await page.clock.pauseAt(now);
      const base = server.url;
      const pr: PageRig = {
        page,
        url: base,
        calls: () => page.evaluate(() => (window as any).__rig.calls.slice()),
        emit: (event, payload, keys) =>
          page.evaluate(([e, p, k]) => (window as any).__rig.emit(e, p, k), [event, payload, keys] as const),
        setAnswer: (cmd, answer) =>
          page.evaluate(([c, a]) => void ((window as any).__rig.answers[c] = a), [cmd, answer] as const),
        release: (cmd, answer) =>
          page.evaluate(([c, a]) => (window as any).__rig.release(c, a), [cmd, answer] as const),
        goto: (path = '/') => page.goto(base + path),
      };
      if (!options.noGoto) await pr.goto(options.path);
      return pr;
    },
  };

  beforeAll(async () => {
    files = readPageFiles(`${uiDir}dist`);
    server = await startPageServer(files, extra ? await extra() : undefined);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  });
  afterEach(async () => {
    for (const c of contexts) await c.close();
    contexts = [];
    const violations = rig.violations.splice(0);
    const errors = rig.pageErrors.splice(0);
    expect(violations, 'policy violations').toEqual([]);
    expect(errors, 'page errors').toEqual([]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return rig;
}
