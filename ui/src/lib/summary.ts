// The summary as the detail view edits it: read from the server's structured document, shown as
// rich text built from DOM nodes (never from HTML text), and written back as one Markdown text.

export interface ParsedSection {
  heading: string;
  points: string[];
}

export interface ParsedResult {
  task: string;
  owner: string;
  due: string;
}

export interface ParsedSummary {
  lead: string;
  sections: ParsedSection[];
  results: ParsedResult[];
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const blank = (s: string) => s.trim() === '';

/** The server's structured summary; anything of the wrong type counts as missing. */
export function parseSummary(structured: unknown): ParsedSummary {
  const doc = isObject(structured) ? structured : {};
  const lead = isText(doc.summary_markdown) ? doc.summary_markdown : '';
  const sections: ParsedSection[] = [];
  if (Array.isArray(doc.sections)) {
    for (const s of doc.sections) {
      if (!isObject(s)) continue;
      const heading = isText(s.heading) ? s.heading : '';
      const points = Array.isArray(s.points) ? s.points.filter((p): p is string => isText(p) && !blank(p)) : [];
      if (blank(heading) && points.length === 0) continue;
      sections.push({ heading, points });
    }
  }
  const results: ParsedResult[] = [];
  if (Array.isArray(doc.action_items)) {
    for (const a of doc.action_items) {
      if (!isObject(a) || !isText(a.task) || blank(a.task)) continue;
      results.push({
        task: a.task,
        owner: isText(a.owner) ? a.owner : '',
        due: isText(a.due_date) ? a.due_date : '',
      });
    }
  }
  return { lead, sections, results };
}

/** The Markdown sent as the edited summary; the screen's block titles are not part of it. */
export function summaryToMarkdown(doc: ParsedSummary): string {
  const lines: string[] = [];
  const lead = doc.lead.trim();
  if (lead !== '') lines.push(lead);
  for (const section of doc.sections) {
    const heading = section.heading.trim();
    const points = section.points.map((p) => p.trim()).filter((p) => p !== '');
    if (heading === '' && points.length === 0) continue;
    if (heading !== '') lines.push(`\n## ${heading}\n`);
    for (const p of points) lines.push(`- ${p}`);
  }
  const rows = doc.results.filter((r) => !blank(r.task));
  if (rows.length > 0) lines.push('\n## Ergebnisse\n');
  for (const r of rows) {
    let line = `- ${r.task.trim()}`;
    if (r.owner.trim() !== '') line += ` – Verantwortlich: ${r.owner.trim()}`;
    if (r.due.trim() !== '') line += ` – Frist: ${r.due.trim()}`;
    lines.push(line);
  }
  return `${lines.join('\n').trim()}\n`;
}

export type InlineNode =
  | { kind: 'text'; text: string }
  | { kind: 'strong' | 'em' | 'mark'; children: InlineNode[] };

const MARKS = /(\*\*[^*]+?\*\*|==[^=]+?==|\*[^*\n]+?\*)/g;

/** The marks of a text as a tree: ** bold, * italic, == highlight; the rest is plain text. */
export function parseInline(text: string): InlineNode[] {
  const out: InlineNode[] = [];
  // Every piece is tested, the text between matches too (so "*a\nb*" is italic as a whole).
  for (const piece of text.split(MARKS)) {
    if (piece === '') continue;
    const inside = () => parseInline(piece.slice(2, -2));
    if (piece.length >= 4 && piece.startsWith('**') && piece.endsWith('**')) {
      out.push({ kind: 'strong', children: inside() });
    } else if (piece.length >= 4 && piece.startsWith('==') && piece.endsWith('==')) {
      out.push({ kind: 'mark', children: inside() });
    } else if (piece.length >= 2 && piece.startsWith('*') && piece.endsWith('*')) {
      out.push({ kind: 'em', children: parseInline(piece.slice(1, -1)) });
    } else {
      out.push({ kind: 'text', text: piece });
    }
  }
  return out;
}

// Marks that renderInline made from bare delimiters in the text ("**"): they give that text back.
const literalEmpty = new WeakSet<Node>();

/** Rich text for a block: text nodes and strong, em and mark elements, so "<" stays a letter. */
export function renderInline(text: string, doc: Document = document): DocumentFragment {
  const fragment = doc.createDocumentFragment();
  const build = (nodes: InlineNode[], parent: Node) => {
    for (const n of nodes) {
      if (n.kind === 'text') {
        parent.appendChild(doc.createTextNode(n.text));
      } else {
        const el = doc.createElement(n.kind);
        if (n.children.length === 0) literalEmpty.add(el);
        build(n.children, el);
        parent.appendChild(el);
      }
    }
  };
  build(parseInline(text), fragment);
  return fragment;
}

const BOLD = new Set(['STRONG', 'B']);
const ITALIC = new Set(['EM', 'I']);

/** A mark around its text. A delimiter next to a blank opens or closes nothing in CommonMark
 *  ("** sofort**" shows its asterisks), so blanks at the edges go outside, and a mark of blanks
 *  alone or of nothing gives just what it holds, unless it was read from bare delimiters ("**"). */
function wrap(delimiter: string, inside: string, el: Node): string {
  const text = inside.trim();
  if (text === '' && !(inside === '' && literalEmpty.has(el))) return inside;
  const start = inside.length - inside.trimStart().length;
  return `${inside.slice(0, start)}${delimiter}${text}${delimiter}${inside.slice(start + text.length)}`;
}

/** A block's rich text back as marked-up text. */
export function inlineToMarkdown(block: Node): string {
  let out = '';
  for (const child of Array.from(block.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      out += child.nodeValue ?? '';
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const name = child.nodeName.toUpperCase();
    if (name === 'BR') {
      out += '\n';
    } else if (BOLD.has(name)) {
      out += wrap('**', inlineToMarkdown(child), child);
    } else if (ITALIC.has(name)) {
      out += wrap('*', inlineToMarkdown(child), child);
    } else if (name === 'MARK') {
      out += wrap('==', inlineToMarkdown(child), child);
    } else {
      if ((name === 'DIV' || name === 'P') && out !== '' && !out.endsWith('\n')) out += '\n';
      out += inlineToMarkdown(child);
    }
  }
  return out;
}

/** Reads the edited document from the screen: blocks in screen order, found by their markers. */
export function readSummaryDocument(root: ParentNode): ParsedSummary {
  const text = (el: Element | null) => (el ? inlineToMarkdown(el) : '');
  const value = (el: Element | null) => (el instanceof HTMLInputElement ? el.value : '');
  return {
    lead: text(root.querySelector('[data-lead]')),
    sections: Array.from(root.querySelectorAll('[data-section]'), (s) => ({
      heading: text(s.querySelector('[data-heading]')),
      points: Array.from(s.querySelectorAll('[data-point]'), (p) => text(p)),
    })),
    results: Array.from(root.querySelectorAll('[data-row]'), (r) => ({
      task: text(r.querySelector('[data-task]')),
      owner: value(r.querySelector('[data-owner]')),
      due: value(r.querySelector('[data-due]')),
    })),
  };
}
