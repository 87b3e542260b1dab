// Bold and italic in the summary's rich-text blocks, made by the page itself: elements wrapped
// around the selected text nodes or lifted off them. Whether text is bold is read from the markup,
// never from the drawn weight, so the Markdown read back always says what the screen shows. (The
// browser's own commands judge by the weight, and "un-bold" a heading with an inline style that
// the page's policy refuses.)

export type Emphasis = 'bold' | 'italic';
/** Marks to set on or off; a kind left out stays as the place gives it. */
export type EmphasisChange = Partial<Record<Emphasis, boolean>>;

const TAGS: Record<Emphasis, { make: string; names: string[] }> = {
  bold: { make: 'strong', names: ['STRONG', 'B'] },
  italic: { make: 'em', names: ['EM', 'I'] },
};

/** The kind of inline mark an element is, for merging neighbours; null for anything else. */
function markKind(n: Node | null): string | null {
  if (!n || n.nodeType !== Node.ELEMENT_NODE) return null;
  const name = n.nodeName.toUpperCase();
  if (name === 'MARK') return 'mark';
  for (const [kind, tag] of Object.entries(TAGS)) if (tag.names.includes(name)) return kind;
  return null;
}

/** The nearest element of the kind at or above `node`, up to (not including) the block. */
function enclosing(node: Node, block: Node, kind: Emphasis): Element | null {
  for (let n: Node | null = node; n && n !== block; n = n.parentNode) {
    if (markKind(n) === kind) return n as Element;
  }
  return null;
}

/** Whether text at `node` inside the block carries the mark. */
export const carries = (node: Node, block: Node, kind: Emphasis): boolean => enclosing(node, block, kind) !== null;

function textsOf(node: Node): Text[] {
  const out: Text[] = [];
  const walk = node.ownerDocument!.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) out.push(n as Text);
  return out;
}

/** The block's text nodes inside the range, split at its ends so that each lies wholly inside. */
function selectedTexts(range: Range, block: HTMLElement): Text[] {
  if (!range.intersectsNode(block)) return [];
  // Empty text nodes would become empty marks when elements are split around a neighbour.
  for (const t of textsOf(block)) if (t.length === 0) t.remove();
  const part = block.ownerDocument.createRange();
  part.selectNodeContents(block);
  if (range.compareBoundaryPoints(Range.START_TO_START, part) > 0) part.setStart(range.startContainer, range.startOffset);
  if (range.compareBoundaryPoints(Range.END_TO_END, part) < 0) part.setEnd(range.endContainer, range.endOffset);
  if (part.collapsed) return [];
  // The live range follows the splits: its ends stay on the selected side.
  const { startContainer: sc, startOffset: so } = part;
  if (sc.nodeType === Node.TEXT_NODE && so > 0 && so < (sc as Text).length) (sc as Text).splitText(so);
  const { endContainer: ec, endOffset: eo } = part;
  if (ec.nodeType === Node.TEXT_NODE && eo > 0 && eo < (ec as Text).length) (ec as Text).splitText(eo);
  return textsOf(block).filter((t) => part.comparePoint(t, 0) === 0 && part.comparePoint(t, t.length) === 0);
}

/** Splits each element from `node`'s parent up to `top` so that only `node`'s branch stays in it. */
function isolate(node: Node, top: Element): void {
  for (let child = node; ; ) {
    const parent = child.parentNode as Element;
    if (child.previousSibling) {
      const before = parent.cloneNode(false);
      while (parent.firstChild !== child) before.appendChild(parent.firstChild!);
      parent.before(before);
    }
    if (child.nextSibling) {
      const after = parent.cloneNode(false);
      while (child.nextSibling) after.appendChild(child.nextSibling);
      parent.after(after);
    }
    if (parent === top) return;
    child = parent;
  }
}

/** `selected`: the text being marked; a mark around nothing else is wrapped whole. */
function setEmphasis(text: Text, block: HTMLElement, kind: Emphasis, on: boolean, selected: Set<Text>): void {
  if (on) {
    if (carries(text, block, kind)) return;
    // Wrapping "*c*" whole keeps its neighbours' marks joinable: "**a*bc*d**", not "**a*b***" + "***c***".
    let target: Node = text;
    for (let p = text.parentNode; p && p !== block && markKind(p); p = p.parentNode) {
      if (!textsOf(p).every((t) => selected.has(t))) break;
      target = p;
    }
    const el = block.ownerDocument.createElement(TAGS[kind].make);
    target.parentNode!.replaceChild(el, target);
    el.append(target);
    return;
  }
  for (let m = enclosing(text, block, kind); m; m = enclosing(text, block, kind)) {
    isolate(text, m);
    m.replaceWith(...Array.from(m.childNodes));
  }
}

/** Joins neighbouring marks of one kind, so "**a****b**" never reaches the Markdown. */
function mergeNeighbours(parent: Node): void {
  for (let child = parent.firstChild; child; child = child.nextSibling) {
    const kind = markKind(child);
    for (let next = child.nextSibling; kind && next && markKind(next) === kind; next = child.nextSibling) {
      while (next.firstChild) child.appendChild(next.firstChild);
      next.remove();
    }
    mergeNeighbours(child);
  }
}

/**
 * Toggles a mark over the range in the given blocks (a range may span several): off when every
 * selected letter already carries it, else on for all of them. Returns the range over the same
 * text afterwards, or null when the range holds no text.
 */
export function toggleEmphasis(range: Range, blocks: HTMLElement[], kind: Emphasis): Range | null {
  const picked = blocks
    .map((block) => ({ block, texts: selectedTexts(range, block) }))
    .filter((p) => p.texts.length > 0);
  if (picked.length === 0) return null;
  const on = !picked.every(({ block, texts }) => texts.every((t) => carries(t, block, kind)));
  const selected = new Set(picked.flatMap((p) => p.texts));
  for (const { block, texts } of picked) {
    for (const t of texts) setEmphasis(t, block, kind, on, selected);
    mergeNeighbours(block);
  }
  const first = picked[0].texts[0];
  const last = picked[picked.length - 1].texts.at(-1)!;
  const out = first.ownerDocument.createRange();
  out.setStart(first, 0);
  out.setEnd(last, last.length);
  return out;
}

/** Inserts `text` at the collapsed range with the marks of `change`; returns the new text node. */
export function insertEmphasized(range: Range, block: HTMLElement, text: string, change: EmphasisChange): Text {
  const node = block.ownerDocument.createTextNode(text);
  const { startContainer: at, startOffset: offset } = range;
  if (at.nodeType === Node.TEXT_NODE) {
    const t = at as Text;
    if (offset === 0) t.before(node);
    else if (offset === t.length) t.after(node);
    else t.splitText(offset).before(node);
  } else {
    range.insertNode(node);
  }
  for (const kind of Object.keys(change) as Emphasis[]) setEmphasis(node, block, kind, change[kind]!, new Set([node]));
  mergeNeighbours(block);
  return node;
}
