// The page's focus, decided in one place: where it lands when a view comes, and when the control
// that held it goes away (removed, or disabled, which makes the engines drop it on the body; the
// next Tab would start over at the top of the window).
//
// Views only name places: `named` marks a control the focus can come back to, or a part of the page
// that stands for a thing (a recording, the settings); `view` marks a view's root and names where
// the focus lands when the view comes. When the control that held the focus goes, the focus goes to
// the control itself once it can take it again, else to the nearest control named as it or its
// surroundings were (a recording's row, the list, the button that opened a closing view); when a
// view comes and none of those is there, to the view's own landing place.
//
// A focus moved here is marked as the user's own after a key or an act from outside the page (the
// tray, the global shortcut, the silence stop): WebKitGTK leaves a focus set from script unmarked
// for as long as the last focus change was a click, so after Enter the user would not see which
// button the next Enter presses. After a mouse press the engine decides.
import { untrack } from 'svelte';
import type { Attachment } from 'svelte/attachments';

// A move by keyboard, to be marked as one. (The option is not in TypeScript's DOM types yet.)
export const BY_KEYBOARD = { focusVisible: true } as FocusOptions;

/** The page's last input: a key, a mouse press, or an act from outside the page. */
type Input = 'key' | 'pointer' | 'outside';

/** What the page asks the host for whose report it also gets when it comes from elsewhere. */
type HostAct = 'stop';

type Place = HTMLElement | null | undefined;

/** A view's landing places. */
export interface ViewFocus {
  /** What the view stands for; the control that opened it carries the same name. */
  names?: (string | null | undefined)[];
  /** Where the focus lands when the view comes: after a key or an act from outside, and after a
   *  mouse press unless `byPointer` names another place. */
  lands: () => Place;
  byPointer?: () => Place;
  /** Lands only when the focus comes from a control named as one of these (the view's own opener,
   *  or a view shown over it). */
  onlyFrom?: string[];
  /** False while the view still loads what may hold a control the focus comes back to. */
  ready?: () => boolean;
  /** Lands also when the page starts with it. */
  atStart?: boolean;
}

const focusable = (e: Element): e is HTMLElement =>
  e instanceof HTMLElement && e.isConnected && !e.matches(':disabled') && !e.inert && !e.closest('[inert]');

class PageFocus {
  #input: Input = 'pointer';
  #asked = new Set<HostAct>();
  /** Named elements, each with its names. */
  #named = new Map<HTMLElement, string[]>();
  #views = new Map<HTMLElement, ViewFocus>();
  /** The element that holds the focus, or held it last when the focus was lost, with the names of
   *  it and its surroundings, nearest first; null once the user moved the focus away. */
  #held: { el: HTMLElement; names: string[]; view: HTMLElement | undefined; disabled?: boolean } | null = null;
  #checking = false;
  #viewCame = false;
  #waiting: { names: string[]; at: HTMLElement } | null = null;

  constructor() {
    if (typeof window === 'undefined') return;
    const note = (input: Input) => () => {
      this.#input = input;
      this.#waiting = null;
    };
    window.addEventListener('keydown', note('key'), { capture: true, passive: true });
    window.addEventListener('pointerdown', note('pointer'), { capture: true, passive: true });
    window.addEventListener('mousedown', note('pointer'), { capture: true, passive: true });
    document.addEventListener('focusin', (e) => {
      if (this.#waiting?.at !== e.target) this.#waiting = null;
      if (e.target instanceof HTMLElement) this.#held = this.#around(e.target);
    });
    // Left for nothing while it can still take the focus: the user's own doing (a click beside the
    // controls), not a control that went.
    document.addEventListener('focusout', (e) => {
      const left = e.target;
      queueMicrotask(() => {
        if (this.#held?.el === left && focusable(left as Element) && this.lost()) this.#held = null;
      });
    });
    new MutationObserver(() => this.#check()).observe(document, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['disabled', 'inert'],
    });
  }

  /** Focuses `target`, marked after a key or an act from outside; after a mouse press the engine
   *  decides. */
  move(target: HTMLElement): void {
    if (this.#input === 'pointer') target.focus();
    else target.focus(BY_KEYBOARD);
  }

  /** True when no control holds the focus, or the one that holds it can no longer take it. */
  lost(): boolean {
    const at = document.activeElement;
    return at === null || at === document.body || !focusable(at);
  }

  /** Runs the page's own request for `act`: the host's report of it then counts as the page's. */
  async asking<T>(act: HostAct, request: () => Promise<T>): Promise<T> {
    this.#asked.add(act);
    try {
      return await request();
    } catch (e) {
      this.#asked.delete(act);
      throw e;
    }
  }

  /** The host reports `act`: one the page did not ask for was the user's act outside the page, and
   *  what the page focuses next is marked, as after a key. */
  reported(act: HostAct): void {
    if (!this.#asked.delete(act)) this.#input = 'outside';
  }

  /** Marks a control the focus can come back to, or a part of the page that stands for a thing,
   *  under `names` (empty ones are left out). */
  named(...names: (string | null | undefined)[]): Attachment<HTMLElement> {
    const kept = names.filter((n): n is string => !!n);
    return (el) => {
      this.#named.set(el, kept);
      this.#soon();
      return () => void this.#named.delete(el);
    };
  }

  /** Marks a view's root with its landing places. */
  view(places: ViewFocus): Attachment<HTMLElement> {
    return (el) => {
      this.#views.set(el, places);
      this.#named.set(
        el,
        (places.names ?? []).filter((n): n is string => !!n),
      );
      this.#soon(true);
      const stop = places.ready
        ? $effect.root(() => {
            $effect(() => {
              if (places.ready!()) untrack(() => this.#soon());
            });
          })
        : undefined;
      return () => {
        stop?.();
        this.#views.delete(el);
        this.#named.delete(el);
      };
    };
  }

  // After the page's changes of this turn are all in the document.
  #soon(viewCame = false): void {
    this.#viewCame ||= viewCame;
    if (this.#checking) return;
    this.#checking = true;
    queueMicrotask(() => {
      this.#checking = false;
      this.#check();
    });
  }

  #around(el: HTMLElement) {
    const names: string[] = [];
    let view: HTMLElement | undefined;
    for (let e: HTMLElement | null = el; e; e = e.parentElement) {
      names.push(...(this.#named.get(e) ?? []));
      if (!view && this.#views.has(e)) view = e;
    }
    return { el, names, view };
  }

  #find(name: string): HTMLElement | undefined {
    for (const [el, names] of this.#named) if (names.includes(name) && !this.#views.has(el) && focusable(el)) return el;
    return undefined;
  }

  #check(): void {
    const came = this.#viewCame;
    this.#viewCame = false;
    const waiting = this.#waiting;
    if (waiting && document.activeElement === waiting.at) {
      const to = waiting.names.map((n) => this.#find(n)).find((e) => e);
      if (to) this.#land(to, []);
      return;
    }
    if (!this.lost()) return;
    const held = this.#held;
    if (!held && !came) return;
    // Back on a control that was disabled while it ran, once it takes the focus again.
    if (held?.el.isConnected && focusable(held.el)) {
      if (held.disabled) this.#land(held.el, []);
      return;
    }
    if (held?.el.isConnected) held.disabled = true;
    const names = held?.names ?? [];
    for (const [i, name] of names.entries()) {
      const to = this.#find(name);
      if (to) return this.#land(to, names.slice(0, i));
    }
    // The view shown now, when what held the focus was not part of it.
    const shown = [...this.#views].reverse().find(([el]) => el.isConnected && el !== held?.view);
    if (!shown) return;
    const [, places] = shown;
    if (!held && !places.atStart) return;
    if (names.length && places.ready && !places.ready()) return;
    if (places.onlyFrom !== undefined && !places.onlyFrom.some((n) => names.includes(n))) return;
    const to = (this.#input === 'pointer' && places.byPointer?.()) || places.lands();
    if (to?.isConnected) this.#land(to, names);
  }

  // Focuses `to`; while the focus stays there, a control named as one of `wanted` that comes later
  // still takes it (the row of a recording that the list shows only with a later answer).
  #land(to: HTMLElement, wanted: string[]): void {
    this.move(to);
    this.#waiting = wanted.length > 0 ? { names: wanted, at: to } : null;
  }
}

export const focus = new PageFocus();
