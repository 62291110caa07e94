// The small Markdown dialect of meeting summaries, read into blocks of plain
// text. Summaries come from language models, so nothing here ever becomes
// markup: the view builds elements from these blocks and every character is
// shown as text.

export type Inline = { kind: 'text' | 'bold' | 'code'; text: string };

export type Block =
  | { kind: 'heading'; level: 2 | 3; text: string }
  | { kind: 'list'; items: string[] }
  | { kind: 'paragraph'; text: string }
  | { kind: 'table'; header: string[]; rows: string[][] };

const HEADING = /^(#{1,4})\s+(.+)$/;
const LIST_ITEM = /^[-*]\s+/;
const SEPARATOR_CELL = /^:?-{3,}:?$/;

function cells(line: string): string[] {
  let inner = line.trim();
  if (inner.startsWith('|')) inner = inner.slice(1);
  if (inner.endsWith('|')) inner = inner.slice(0, -1);
  return inner.split('|').map((cell) => cell.trim());
}

function isSeparator(line: string | undefined): boolean {
  if (line === undefined) return false;
  const row = cells(line);
  return row.length > 1 && row.every((cell) => SEPARATOR_CELL.test(cell));
}

function startsTable(lines: readonly string[], index: number): boolean {
  return (lines[index] ?? '').trim().includes('|') && isSeparator(lines[index + 1]);
}

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n/g, '\n').split('\n');
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = (lines[i] ?? '').trim();
    if (line === '') {
      i += 1;
      continue;
    }
    if (startsTable(lines, i)) {
      const header = cells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && (lines[i] ?? '').trim().includes('|')) {
        const row = cells(lines[i] ?? '');
        rows.push(header.map((_, column) => row[column] ?? ''));
        i += 1;
      }
      blocks.push({ kind: 'table', header, rows });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', level: (heading[1] ?? '').length <= 2 ? 2 : 3, text: heading[2] ?? '' });
      i += 1;
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const items: string[] = [];
      while (i < lines.length && LIST_ITEM.test((lines[i] ?? '').trim())) {
        items.push((lines[i] ?? '').trim().replace(LIST_ITEM, ''));
        i += 1;
      }
      blocks.push({ kind: 'list', items });
      continue;
    }
    const parts = [line];
    i += 1;
    while (i < lines.length) {
      const next = (lines[i] ?? '').trim();
      if (next === '' || HEADING.test(next) || LIST_ITEM.test(next) || startsTable(lines, i)) break;
      parts.push(next);
      i += 1;
    }
    blocks.push({ kind: 'paragraph', text: parts.join(' ') });
  }
  return blocks;
}

const EMPHASIS = /\*\*([^*]+)\*\*|`([^`]+)`/g;

/** Bold between double asterisks, code between single backquotes, everything else as it stands. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  for (const match of text.matchAll(EMPHASIS)) {
    const at = match.index ?? 0;
    if (at > last) out.push({ kind: 'text', text: text.slice(last, at) });
    if (match[1] !== undefined) out.push({ kind: 'bold', text: match[1] });
    else out.push({ kind: 'code', text: match[2] ?? '' });
    last = at + match[0].length;
  }
  if (last < text.length) out.push({ kind: 'text', text: text.slice(last) });
  return out;
}
