// Model text as elements whose children are text: headings, lists,
// paragraphs, bold, italic, code and checked citations. Links and images stay
// text. A verified citation opens the source viewer at its source.

import { Fragment, type ComponentChildren } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { fileCount, parseAnswer, resolveCitation, type Inline } from '../../../lib/copilot/format';
import type { RagSearchResult } from '../../../lib/copilot/types';
import { useI18n, type I18nBinding } from '../../../lib/i18n';
import { SourceViewer } from './SourceViewer';

export interface AnswerTextProps {
  text: string;
  sources?: readonly RagSearchResult[];
}

type OpenSource = (index: number) => void;

function sectionText(t: I18nBinding['t'], source: RagSearchResult): string {
  return typeof source.chunkIndex === 'number' ? t('resp.section', { n: source.chunkIndex + 1 }) : '';
}

function renderInline(nodes: Inline[], sources: readonly RagSearchResult[], open: OpenSource, t: I18nBinding['t']): ComponentChildren {
  return nodes.map((node, index) => {
    switch (node.type) {
      case 'text':
        return <Fragment key={index}>{node.text}</Fragment>;
      case 'bold':
        return <strong key={index}>{renderInline(node.children, sources, open, t)}</strong>;
      case 'italic':
        return <em key={index}>{renderInline(node.children, sources, open, t)}</em>;
      case 'code':
        return <code key={index}>{node.text}</code>;
      case 'citation': {
        const target = resolveCitation(node.name, node.chunk, sources);
        if (!target.verified) {
          return (
            <span key={index} class="citation citation--unverified" aria-label={t('resp.unverifiedAria')}>
              {node.raw} {t('resp.unverified')}
            </span>
          );
        }
        const params = { index: target.index + 1, name: node.name, section: sectionText(t, target.source) };
        return (
          <button
            key={index}
            type="button"
            class="citation"
            aria-label={t('resp.source', params)}
            title={t('resp.viewSource', params)}
            onClick={() => open(target.index)}
          >
            [{target.index + 1}]
          </button>
        );
      }
    }
  });
}

export function AnswerText({ text, sources = [] }: AnswerTextProps) {
  const { t, tp } = useI18n();
  const blocks = useMemo(() => parseAnswer(text), [text]);
  const [viewing, setViewing] = useState<number | null>(null);
  const inline = (nodes: Inline[]) => renderInline(nodes, sources, setViewing, t);

  return (
    <div class="answer-text">
      {blocks.map((block, index) => {
        if (block.type === 'heading') {
          const Heading = `h${Math.min(6, block.level + 2)}` as 'h3';
          return (
            <Heading key={index} class="answer-text__heading" data-level={block.level}>
              {inline(block.content)}
            </Heading>
          );
        }
        if (block.type === 'list') {
          const items = block.items.map((item, itemIndex) => <li key={itemIndex}>{inline(item)}</li>);
          return block.ordered ? (
            <ol key={index} start={block.start}>
              {items}
            </ol>
          ) : (
            <ul key={index}>{items}</ul>
          );
        }
        return (
          <p key={index}>
            {block.lines.map((line, lineIndex) => (
              <Fragment key={lineIndex}>
                {lineIndex > 0 ? ' ' : null}
                {inline(line)}
              </Fragment>
            ))}
          </p>
        );
      })}
      {sources.length > 0 ? (
        <button type="button" class="answer-text__sources" onClick={() => setViewing(0)}>
          {t('resp.viewSources', { summary: tp('resp.files', fileCount(sources)) })}
        </button>
      ) : null}
      {viewing !== null ? <SourceViewer sources={sources} selected={viewing} onClose={() => setViewing(null)} /> : null}
    </div>
  );
}
