// An answer to the user's question: where it looked, the formatted text with
// its sources, and what the model was given.

import { fileCount } from '../../../lib/copilot/format';
import type { ElaborateResponse } from '../../../lib/copilot/types';
import { useI18n, type I18nBinding } from '../../../lib/i18n';
import { AnswerText } from './AnswerText';
import { copyText } from './clipboard';

const TOOLS = ['search_wiki', 'read_document', 'index_documents', 'wiki_find', 'wiki_read', 'wiki_grep', 'semantic_search'] as const;

function toolLabel(tool: string, t: I18nBinding['t']): string {
  return (TOOLS as readonly string[]).includes(tool)
    ? t(`coach.tool.${tool as (typeof TOOLS)[number]}`)
    : t('coach.tool.other');
}

export interface AnswerViewProps {
  response: ElaborateResponse;
  projectName: string | null;
  details: boolean;
  onToggleDetails: () => void;
}

export function AnswerView({ response, projectName, details, onToggleDetails }: AnswerViewProps) {
  const { t, tp } = useI18n();
  const { rag } = response;
  const trimmed = response.answer.trim();
  const steps = response.toolSteps ?? [];
  return (
    <section class="coach-answer" aria-label={t('coach.answerAria')}>
      <div class="coach-answer__toolbar">
        <span>
          {t('coach.sourcesLine', {
            name: projectName ?? t('coach.noBase'),
            summary: tp('resp.files', fileCount(rag.hits)),
          })}
        </span>
        <button
          type="button"
          class="coach-chip"
          disabled={trimmed === ''}
          onClick={() => copyText(trimmed)}
        >
          {t('coach.copy')}
        </button>
      </div>
      <AnswerText text={response.answer} sources={rag.hits} />
      <button type="button" class="coach-link" aria-expanded={details} onClick={onToggleDetails}>
        {t('coach.details')} · {t(details ? 'coach.hide' : 'coach.view')}
      </button>
      {details ? (
        <div class="coach-answer__details">
          <p>
            <strong>{t('coach.rag.base')}</strong> {rag.projectName ?? t('coach.rag.noBase')}
          </p>
          <p>
            <strong>{t('coach.rag.search')}</strong> {rag.query || t('coach.rag.noQuery')}
          </p>
          <p>
            <strong>{t('coach.rag.baseInstructions')}</strong> {rag.projectPrompt || t('coach.rag.noPrompt')}
          </p>
          {rag.hits.length > 0 ? (
            <ol class="coach-answer__hits">
              {rag.hits.map((hit, index) => (
                <li key={index}>
                  <span class="coach-answer__hit-name">{hit.documentName ?? ''}</span>{' '}
                  <span class="coach-answer__score">
                    {t('coach.rag.score', { score: Number.isFinite(hit.score) ? hit.score.toFixed(3) : String(hit.score) })}
                  </span>
                  <pre class="coach-answer__hit-text">{hit.text}</pre>
                </li>
              ))}
            </ol>
          ) : (
            <p>{t('coach.rag.noHits')}</p>
          )}
          {steps.length > 0 ? (
            <details>
              <summary>{t('coach.rag.walk', { count: steps.length })}</summary>
              <ul>
                {steps.map((step, index) => (
                  <li key={index}>
                    {toolLabel(step.tool, t)}: {step.resultSummary}
                  </li>
                ))}
              </ul>
            </details>
          ) : null}
          {rag.context ? (
            <details>
              <summary>{t('coach.rag.context')}</summary>
              <pre class="coach-answer__context">{rag.context}</pre>
            </details>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
