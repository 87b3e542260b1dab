// Where the focus goes once the control that held it goes away. The engines leave it on the body
// then (Chromium also when a focused button turns disabled), and the next Tab starts over at the
// top of the window.
//
// A focus the page moves is marked as the user's own when the last input was a key: WebKitGTK
// leaves a focus set from script unmarked for as long as the last focus change was a click, so
// after Enter the user would not see which button the next Enter presses.

// A move by keyboard, to be marked as one. (The option is not in TypeScript's DOM types yet.)
export const BY_KEYBOARD = { focusVisible: true } as FocusOptions;

let lastByKey = false;
if (typeof window !== 'undefined') {
  const note = (byKey: boolean) => () => (lastByKey = byKey);
  window.addEventListener('keydown', note(true), { capture: true, passive: true });
  window.addEventListener('pointerdown', note(false), { capture: true, passive: true });
  window.addEventListener('mousedown', note(false), { capture: true, passive: true });
}

/** The user acted outside the page (the global shortcut, the tray) and pressed nothing in it:
 *  what the page focuses next is marked, as after a key. */
export function actedOutside(): void {
  lastByKey = true;
}

/** Focuses `target`, marked when the last input was a key; otherwise the engine decides. */
export function moveFocus(target: HTMLElement): void {
  if (lastByKey) target.focus(BY_KEYBOARD);
  else target.focus();
}

/** True when no control holds the focus. */
export function focusLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body;
}

/** Focuses the first of `targets` still in the document, when no control holds the focus. */
export function regainFocus(...targets: (HTMLElement | null | undefined)[]): void {
  if (!focusLost()) return;
  const target = targets.find((t) => t?.isConnected);
  if (target) moveFocus(target);
}
