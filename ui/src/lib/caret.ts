// The caret across the summary's rich-text blocks: where it stands in a block, and the arrow keys
// that carry it from one block to the next.

/** Every rich-text block under `root`, in screen order. */
export function blocksOf(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>('[data-editable]'));
}

function caretRange(block: HTMLElement): Range | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  return block.contains(range.startContainer) ? range : null;
}

/** No text between the caret and the block's start (or end). */
export function caretAtEdge(block: HTMLElement, edge: 'start' | 'end'): boolean {
  const caret = caretRange(block);
  if (!caret) return false;
  const span = document.createRange();
  span.selectNodeContents(block);
  if (edge === 'start') span.setEnd(caret.startContainer, caret.startOffset);
  else span.setStart(caret.startContainer, caret.startOffset);
  return span.toString() === '';
}

type Line = 'first' | 'last';

/** Whether the caret is on the block's first or last line; a caret without a box is on both. */
function caretOnLine(block: HTMLElement, line: Line): boolean {
  const caret = caretRange(block);
  if (!caret) return false;
  const box = caret.getBoundingClientRect();
  if (box.top === 0 && box.bottom === 0 && box.left === 0 && box.right === 0 && box.width === 0 && box.height === 0) {
    return true;
  }
  const outer = block.getBoundingClientRect();
  return line === 'first' ? box.top - outer.top < 10 : outer.bottom - box.bottom < 10;
}

/** Focuses the block and collapses the selection to its start or end. */
export function focusAt(block: HTMLElement, end: 'start' | 'end'): void {
  block.focus();
  const range = document.createRange();
  range.selectNodeContents(block);
  range.collapse(end === 'start');
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

/**
 * Carries the caret over a block's edge with the arrow keys. True when it moved; the key then
 * goes no further. Keys with a modifier are left alone, so Shift still extends the selection.
 */
export function moveBetweenBlocks(e: KeyboardEvent, root: HTMLElement): boolean {
  if (e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return false;
  const target = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-editable]') : null;
  if (!target || !root.contains(target)) return false;
  const blocks = blocksOf(root);
  const i = blocks.indexOf(target);
  const previous = blocks[i - 1];
  const next = blocks[i + 1];
  let to: [HTMLElement, 'start' | 'end'] | null = null;
  if (e.key === 'ArrowLeft' && previous && caretAtEdge(target, 'start')) to = [previous, 'end'];
  else if (e.key === 'ArrowRight' && next && caretAtEdge(target, 'end')) to = [next, 'start'];
  else if (e.key === 'ArrowUp' && previous && caretOnLine(target, 'first')) to = [previous, 'end'];
  else if (e.key === 'ArrowDown' && next && caretOnLine(target, 'last')) to = [next, 'start'];
  if (!to) return false;
  focusAt(to[0], to[1]);
  return true;
}
