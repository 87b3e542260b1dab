// Holds the keyboard in a page dialog while it is shown: the focus starts on its first control,
// Tab and Shift+Tab go round its controls, everything else in the document is inert, and the
// focus goes back to where it was once the dialog goes. Used as an attachment on the scrim.
import { BY_KEYBOARD, focus } from '../lib/focus.svelte';

const CONTROLS = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function controls(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (e) => !e.matches(':disabled') && e.tabIndex >= 0 && e.getClientRects().length > 0,
  );
}

// WebKitGTK names Shift+Tab "Unidentified" (the key is ISO_Left_Tab there); the physical key is Tab.
const isTab = (e: KeyboardEvent) => e.key === 'Tab' || e.code === 'Tab';

export function modal(scrim: HTMLElement): () => void {
  const opener = document.activeElement;

  // Everything beside the scrim and beside each of its ancestors; what was inert stays so.
  const quieted: HTMLElement[] = [];
  for (let node: HTMLElement = scrim; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling !== node && sibling instanceof HTMLElement && !sibling.inert) {
        sibling.inert = true;
        quieted.push(sibling);
      }
    }
  }

  // Marked when the dialog came by a key (or the shortcut), though a click came before it.
  const first = controls(scrim)[0];
  if (first) focus.move(first);

  const onkeydown = (e: KeyboardEvent) => {
    if (!isTab(e)) return;
    const all = controls(scrim);
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 ? 0 : at + 1;
    // Every Tab is ours: WebKitGTK's own Shift+Tab does not leave a button focused by a click. A
    // move by Tab is a keyboard move, to be marked as one.
    e.preventDefault();
    all[next].focus(BY_KEYBOARD);
  };
  document.addEventListener('keydown', onkeydown, true);

  return () => {
    document.removeEventListener('keydown', onkeydown, true);
    for (const e of quieted) e.inert = false;
    if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected) focus.move(opener);
  };
}
