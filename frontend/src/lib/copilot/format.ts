// The copilot's Markdown subset, parsed into plain records that a view turns
// into elements whose children are text. Nothing here produces markup: model
// text stays text whatever it contains (links and images included).

import type { RagSearchResult } from './types';

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'bold'; children: Inline[] }
  | { type: 'italic'; children: Inline[] }
  | { type: 'code'; text: string }
  | { type: 'citation'; name: string; chunk: number; raw: string };

export type Block =
  | { type: 'heading'; level: 1 | 2 | 3 | 4 | 5 | 6; content: Inline[] }
  | { type: 'list'; ordered: boolean; start: number; items: Inline[][] }
  | { type: 'paragraph'; lines: Inline[][] };

const HEADING = /^(#{1,6})\s+(.*)$/;
const HEADING_START = /^#{1,6}\s/;
const BULLET = /^\s*([-*+•])\s+(.*)$/;
const NUMBERED = /^\s*(\d+)[.)]\s+(.*)$/;
const WORD_CHAR = /[\p{L}\p{N}\p{M}_]/u;
const SPECIAL = /[*_`[]/;

function bulletItems(marker: string, rest: string): string[] {
  if (marker !== '•') return [rest.trim()];
  return rest
    .split(/\s+•\s+/)
    .map((item) => item.trim())
    .filter((item) => item !== '');
}

function headingOf(line: string): { level: number; text: string } | null {
  const match = HEADING.exec(line);
  if (!match) return null;
  const body = (match[2] ?? '').replace(/\s+#+\s*$/, '').replace(/^#+\s*$/, '').trim();
  return body === '' ? null : { level: (match[1] ?? '#').length, text: body };
}

type LineKind = { kind: 'bullet' | 'numbered'; number: number; items: string[] } | null;

function listLine(line: string): LineKind {
  const bullet = BULLET.exec(line);
  if (bullet) return { kind: 'bullet', number: 1, items: bulletItems(bullet[1] ?? '-', bullet[2] ?? '') };
  const numbered = NUMBERED.exec(line);
  if (numbered) return { kind: 'numbered', number: Number(numbered[1]), items: [(numbered[2] ?? '').trim()] };
  return null;
}

/** Splits an answer into headings, lists and paragraphs; every non-blank line lands in exactly one block. */
export function parseAnswer(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const blocks: Block[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index] ?? '';
    if (line.trim() === '') {
      index += 1;
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      blocks.push({ type: 'heading', level: heading.level as 1, content: parseInline(heading.text) });
      index += 1;
      continue;
    }
    const first = listLine(line);
    if (first) {
      const items: Inline[][] = [];
      let next: LineKind = first;
      while (next && next.kind === first.kind) {
        for (const item of next.items) items.push(parseInline(item));
        index += 1;
        const following = lines[index];
        next = following === undefined || following.trim() === '' ? null : listLine(following);
      }
      blocks.push({ type: 'list', ordered: first.kind === 'numbered', start: first.number, items });
      continue;
    }
    const paragraph: Inline[][] = [parseInline(line.trim())];
    index += 1;
    for (;;) {
      const following = lines[index];
      if (following === undefined || following.trim() === '') break;
      if (listLine(following) || HEADING_START.test(following)) break;
      paragraph.push(parseInline(following.trim()));
      index += 1;
    }
    blocks.push({ type: 'paragraph', lines: paragraph });
  }
  return blocks;
}

function isWordChar(char: string | undefined): boolean {
  return char !== undefined && WORD_CHAR.test(char);
}

type Match = { node: Inline; end: number };

/** `delimiter` + text without the delimiter + `delimiter`, from `at`; null when it does not close. */
function enclosed(text: string, at: number, delimiter: string): { inner: string; end: number } | null {
  const from = at + delimiter.length;
  const close = text.indexOf(delimiter, from);
  if (close <= from) return null;
  return { inner: text.slice(from, close), end: close + delimiter.length };
}

function matchAt(text: string, at: number): Match | null {
  const char = text[at];
  if (char === '*') {
    if (text[at + 1] === '*') {
      const bold = enclosed(text, at, '**');
      if (bold) return { node: { type: 'bold', children: parseInline(bold.inner) }, end: bold.end };
    } else if (text[at - 1] !== '*') {
      const italic = enclosed(text, at, '*');
      if (italic && text[italic.end] !== '*') {
        return { node: { type: 'italic', children: parseInline(italic.inner) }, end: italic.end };
      }
    }
    return null;
  }
  if (char === '_') {
    if (isWordChar(text[at - 1])) return null;
    if (text[at + 1] === '_') {
      const bold = enclosed(text, at, '__');
      if (bold && !isWordChar(text[bold.end])) {
        return { node: { type: 'bold', children: parseInline(bold.inner) }, end: bold.end };
      }
      return null;
    }
    const italic = enclosed(text, at, '_');
    if (italic && !isWordChar(text[italic.end])) {
      return { node: { type: 'italic', children: parseInline(italic.inner) }, end: italic.end };
    }
    return null;
  }
  if (char === '`') {
    const code = enclosed(text, at, '`');
    return code ? { node: { type: 'code', text: code.inner }, end: code.end } : null;
  }
  if (char === '[') {
    const citation = /\[([^\]#]+)#(\d+)\]/y;
    citation.lastIndex = at;
    const found = citation.exec(text);
    if (!found) return null;
    return {
      node: { type: 'citation', name: found[1] ?? '', chunk: Number(found[2]), raw: found[0] },
      end: at + found[0].length,
    };
  }
  return null;
}

/** Bold, italic, code and citations of one line, in one left-to-right scan. */
export function parseInline(text: string): Inline[] {
  const nodes: Inline[] = [];
  let plainFrom = 0;
  const special = new RegExp(SPECIAL.source, 'g');
  let found: RegExpExecArray | null;
  while ((found = special.exec(text)) !== null) {
    const at = found.index;
    const match = matchAt(text, at);
    if (!match) continue;
    if (at > plainFrom) nodes.push({ type: 'text', text: text.slice(plainFrom, at) });
    nodes.push(match.node);
    plainFrom = match.end;
    special.lastIndex = match.end;
  }
  if (plainFrom < text.length) nodes.push({ type: 'text', text: text.slice(plainFrom) });
  return nodes;
}

// Citations and sources -------------------------------------------------------

export type CitationTarget =
  | { verified: true; index: number; source: RagSearchResult }
  | { verified: false };

/**
 * A citation counts only when the sources of that document and chunk index
 * agree on one chunk; `index` is the 0-based position of the first of them.
 */
export function resolveCitation(
  name: string,
  chunk: number,
  sources: readonly RagSearchResult[],
): CitationTarget {
  let first = -1;
  const chunkIds = new Set<string | undefined>();
  sources.forEach((source, index) => {
    if (source.documentName !== name || source.chunkIndex !== chunk) return;
    if (first < 0) first = index;
    chunkIds.add(source.chunkId);
  });
  const source = sources[first];
  if (!source || chunkIds.size !== 1) return { verified: false };
  return { verified: true, index: first, source };
}

function lastComponent(path: string | undefined): string {
  if (!path) return '';
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

/** A document's title as people read it: no folder, no extension, no dashes. */
export function documentTitle(documentName: string | undefined): string {
  return lastComponent(documentName)
    .replace(/\.[A-Za-z0-9]{1,8}$/, '')
    .replace(/[-_]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

export interface SourceGroup {
  key: string;
  title: string;
  fileName: string;
  /** Each source with its position in the given list. */
  entries: { index: number; source: RagSearchResult }[];
}

function groupKey(source: RagSearchResult): string {
  return (source.documentId ?? source.sourcePath ?? source.documentName ?? '').toLowerCase();
}

/** The sources by document, groups in the order of their first source. */
export function groupSources(sources: readonly RagSearchResult[]): SourceGroup[] {
  const groups = new Map<string, SourceGroup>();
  sources.forEach((source, index) => {
    const key = groupKey(source);
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        title: documentTitle(source.documentName),
        fileName: lastComponent(source.sourcePath) || lastComponent(source.documentName),
        entries: [],
      };
      groups.set(key, group);
    }
    group.entries.push({ index, source });
  });
  return [...groups.values()];
}

/** How many files the sources come from. */
export function fileCount(sources: readonly RagSearchResult[]): number {
  return new Set(sources.map(groupKey)).size;
}

// Cards -------------------------------------------------------------------------

export const PREVIEW_CHARS = 180;

/** A card's one-line preview: its words without Markdown marks or citations. */
export function previewText(text: string): string {
  const plain = text
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[[^\]#]+#\d+\]/g, '')
    .replace(/[#*_~`]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (plain.length <= PREVIEW_CHARS) return plain;
  return `${plain.slice(0, PREVIEW_CHARS).trimEnd()}…`;
}

/** mm:ss of a time in milliseconds; minutes are not wrapped at 60. */
export function clockText(milliseconds: number): string {
  const seconds = Number.isFinite(milliseconds) ? Math.max(0, Math.floor(milliseconds / 1000)) : 0;
  const minutes = Math.floor(seconds / 60);
  return `${String(minutes).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}
