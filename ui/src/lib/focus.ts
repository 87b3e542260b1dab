// Where the focus goes once the control that held it goes away. The engines leave it on the body
// then (Chromium also when a focused button turns disabled), and the next Tab starts over at the
// top of the window.

/** True when no control holds the focus. */
export function focusLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body;
}

/** Focuses the first of `targets` still in the document, when no control holds the focus. */
export function regainFocus(...targets: (HTMLElement | null | undefined)[]): void {
  if (focusLost()) targets.find((t) => t?.isConnected)?.focus();
}
