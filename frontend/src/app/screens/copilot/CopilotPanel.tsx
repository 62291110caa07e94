// The right-hand column in which Tavrel speaks: suggestion cards, activity and
// logs, the question bar with its answer, the instructions with templates,
// and one diagnostic line. Everything model- or file-made is shown as text.
// What it does besides drawing is in useCopilotPanel.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import type { CoachLog } from '../../../lib/api/copilot';
import type { TriggerReason } from '../../../lib/copilot/loop';
import type { PanelMode } from '../../../lib/copilot/session';
import type { CoachRequest, CoachSuggestion, ElaborateResponse } from '../../../lib/copilot/types';
import { useI18n } from '../../../lib/i18n';
import { pageModifierLabel } from '../../../ui/keys';
import { AnswerView } from './AnswerView';
import { QuestionBar } from './QuestionBar';
import { RequestFeedback } from './RequestFeedback';
import { SuggestionCard } from './SuggestionCard';
import { diagnosticLine, useInstructionsFile, usePanelShortcut, useQuestion } from './useCopilotPanel';
import './copilot.css';

export const TEMPLATES = ['sales', 'sprint', 'oneOnOne', 'interview', 'daily', 'custom'] as const;

export interface CopilotPanelProps {
  open: boolean;
  onToggle: () => void;
  config: JsonObject;
  suggestions: readonly CoachSuggestion[];
  requests: readonly CoachRequest[];
  logs: readonly CoachLog[];
  lastError: string | null;
  lastTriggerReason: TriggerReason | null;
  paused: boolean;
  onTriggerNow: () => void;
  onCancelPending: () => void;
  onElaborate: (question: string, investigate: boolean) => Promise<ElaborateResponse>;
  onTogglePause: () => void;
  docContent: string;
  onDocChange: (text: string) => void;
  isRecording: boolean;
  mode: PanelMode;
  onModeChange: (mode: PanelMode) => void;
  activeProject?: JsonObject;
}

function projectName(project: JsonObject | undefined): string | null {
  return typeof project?.name === 'string' ? project.name : null;
}

export function CopilotPanel(props: CopilotPanelProps) {
  const { t } = useI18n();
  const { open, onToggle } = props;
  const shortcut = `${pageModifierLabel()}+Shift+K`;
  usePanelShortcut(onToggle);

  // The expanded panel stays mounted while collapsed so that its local state survives.
  return (
    <>
      {!open ? (
        <aside class="coach-strip">
          <button type="button" class="coach-strip__show" title={t('coach.showShortcut', { shortcut })} onClick={onToggle}>
            {t('coach.show')}
          </button>
          <span class="coach-strip__label">
            tavrel · {newestEntry(props.requests)?.message ?? t('coach.listeningShort')}
          </span>
        </aside>
      ) : null}
      <ExpandedPanel {...props} shortcut={shortcut} hidden={!open} />
    </>
  );
}

function newestEntry(requests: readonly CoachRequest[]): CoachRequest | undefined {
  return [...requests].sort((a, b) => b.startedAt - a.startedAt)[0];
}

function ExpandedPanel(props: CopilotPanelProps & { shortcut: string; hidden: boolean }) {
  const { t } = useI18n();
  const { config, requests, lastError, docContent, isRecording, mode, activeProject } = props;
  const enabled = config.enabled === true;
  const ragEnabled = config.ragEnabled !== false;
  const consultation = mode === 'consultation';
  const hasProject = activeProject !== undefined;
  const name = projectName(activeProject);

  const [showActivity, setShowActivity] = useState(false);
  const [showTech, setShowTech] = useState(false);
  const [askOpen, setAskOpen] = useState(false);
  const q = useQuestion({ mode, isRecording, activeProject, docContent, ragEnabled, enabled, onElaborate: props.onElaborate });
  const file = useInstructionsFile(props.onDocChange);

  const running = requests.filter((entry) => entry.finishedAt === undefined);
  const diagnostic = diagnosticLine(
    { config, lastError, lastTriggerReason: props.lastTriggerReason, consultation, isRecording, answered: q.answer !== null },
    t,
  );

  return (
    <aside class="coach-panel" hidden={props.hidden} data-mode={mode}>
      <PanelHead
        {...props}
        name={name}
        running={running}
        showActivity={showActivity}
        onToggleActivity={() => setShowActivity((value) => !value)}
      />

      <div class="coach-panel__modes" role="group" aria-label={t('coach.modeAria')}>
        <button type="button" aria-pressed={!consultation} onClick={() => props.onModeChange('meeting')}>
          {t('coach.modeMeeting')}
        </button>
        <button type="button" aria-pressed={consultation} onClick={() => props.onModeChange('consultation')}>
          {t('coach.modeConsult')}
        </button>
      </div>

      {consultation ? (
        <div class="coach-panel__context" aria-label={t('coach.consultContext')}>
          <p>
            {!ragEnabled
              ? t('coach.ragOffSettings')
              : name !== null
                ? t('coach.consultIn', { name })
                : t('coach.noBase')}
          </p>
          {q.answer ? <p>{t(isRecording ? 'coach.diag.manualRecording' : 'coach.diag.freeConsult')}</p> : null}
        </div>
      ) : null}

      {showActivity ? (
        <ActivityArea requests={requests} logs={props.logs} showTech={showTech} onShowTech={setShowTech} />
      ) : null}

      <div class="coach-panel__list">
        {q.askError ? (
          <div class="coach-banner coach-banner--error" role="alert">
            <span>{q.askError}</span>
            <button type="button" class="coach-chip" aria-label={t('coach.closeError')} onClick={q.clearAskError}>
              ×
            </button>
          </div>
        ) : null}
        <ListArea
          {...props}
          asking={q.asking}
          answer={q.answer}
          projectName={name}
          showDetails={q.showDetails}
          onToggleDetails={q.toggleDetails}
        />
      </div>

      {file.fileError ? (
        <div class="coach-banner coach-banner--error" role="alert">
          <span>{t('coach.fileReadError', { error: file.fileError })}</span>
          <button type="button" class="coach-chip" aria-label={t('coach.close')} onClick={file.clearFileError}>
            ×
          </button>
        </div>
      ) : null}

      <QuestionBar
        open={consultation || askOpen}
        closable={!consultation}
        question={q.question}
        onQuestion={q.setQuestion}
        onOpen={() => setAskOpen(true)}
        onClose={() => setAskOpen(false)}
        onAsk={() => void q.ask()}
        asking={q.asking}
        enabled={enabled}
        projectName={name}
        investigate={q.investigate}
        onInvestigate={q.setInvestigate}
        investigateDisabled={!hasProject || !ragEnabled || q.asking}
      />

      <Instructions docContent={docContent} onDocChange={props.onDocChange} onLoadFile={() => void file.loadFromFile()} />

      {diagnostic !== null ? (
        <p class="coach-panel__diag" data-error={lastError ? true : undefined}>
          {diagnostic}
        </p>
      ) : null}
    </aside>
  );
}

/** The title with its state dot and wiki, the newest running request, and the panel's actions. */
function PanelHead(
  props: CopilotPanelProps & {
    shortcut: string;
    name: string | null;
    running: readonly CoachRequest[];
    showActivity: boolean;
    onToggleActivity: () => void;
  },
) {
  const { t } = useI18n();
  const { running, paused, showActivity, name } = props;
  const enabled = props.config.enabled === true;
  const consultation = props.mode === 'consultation';
  return (
    <header class="coach-panel__head">
      <div class="coach-panel__title">
        <span class="coach-panel__dot" data-state={running.length > 0 ? 'busy' : enabled ? 'on' : 'off'} />
        <span class="coach-panel__name">tavrel</span>
        <span class="coach-panel__base">
          <span class="coach-panel__base-label">{t(consultation ? 'coach.baseConsulted' : 'coach.baseLabel')}</span>{' '}
          {name ?? t('coach.noBase')}
        </span>
      </div>
      <p class="coach-panel__status" aria-live="polite">
        {newestEntry(running)?.message ?? ''}
      </p>
      <div class="coach-panel__actions">
        <button
          type="button"
          class="coach-chip"
          aria-pressed={paused}
          onClick={props.onTogglePause}
        >
          {t(paused ? 'coach.resumeAuto' : 'coach.pauseAuto')}
        </button>
        {!consultation ? (
          <button type="button" class="coach-chip coach-chip--primary" onClick={props.onTriggerNow}>
            {t('coach.suggestNow')}
          </button>
        ) : null}
        <button
          type="button"
          class="coach-chip"
          aria-expanded={showActivity}
          title={t(showActivity ? 'coach.hideActivity' : 'coach.showActivity')}
          onClick={props.onToggleActivity}
        >
          {t('coach.activity')}
          {running.length > 0 ? <span class="coach-panel__pip" aria-hidden="true" /> : null}
        </button>
        {running.length > 0 ? (
          <button type="button" class="coach-chip" title={t('coach.cancelRequests')} onClick={props.onCancelPending}>
            {t('coach.cancel')}
          </button>
        ) : null}
        <button
          type="button"
          class="coach-chip"
          title={t('coach.collapseShortcut', { shortcut: props.shortcut })}
          onClick={props.onToggle}
        >
          {t('coach.collapse')}
        </button>
      </div>
    </header>
  );
}

function ActivityArea(props: {
  requests: readonly CoachRequest[];
  logs: readonly CoachLog[];
  showTech: boolean;
  onShowTech: (show: boolean) => void;
}) {
  const { t } = useI18n();
  const { requests, logs, showTech, onShowTech: setShowTech } = props;
  return (
    <div class="coach-panel__activity" aria-label={t('coach.activityTitle')}>
      <RequestFeedback requests={requests} />
      <button type="button" class="coach-chip" aria-pressed={showTech} onClick={() => setShowTech(!showTech)}>
        {t(showTech ? 'coach.hideTech' : 'coach.showTech')}
      </button>
      {showTech && logs.length > 0 ? (
        <div class="coach-panel__logs">
          <header>
            <span>{t('coach.backendTrace', { count: logs.length })}</span>
            <button type="button" class="coach-chip" aria-label={t('coach.closeLogs')} onClick={() => setShowTech(false)}>
              ×
            </button>
          </header>
          <ol>
            {logs.map((line, index) => (
              <li key={index} data-level={line.level}>
                <span class="coach-log__level">{line.level}</span>{' '}
                {line.runId ? <span class="coach-log__run">{line.runId.slice(0, 6)}</span> : null}{' '}
                <span class="coach-log__message">{line.message}</span>
              </li>
            ))}
          </ol>
        </div>
      ) : null}
    </div>
  );
}

/** The list's content: the pending question, the answer, an empty state or the cards. */
function ListArea(
  props: CopilotPanelProps & {
    asking: boolean;
    answer: ElaborateResponse | null;
    projectName: string | null;
    showDetails: boolean;
    onToggleDetails: () => void;
  },
): ComponentChildren {
  const { t } = useI18n();
  const { requests, suggestions, isRecording, lastTriggerReason, docContent } = props;
  if (props.asking) {
    return (
      <div class="coach-panel__asking">
        <RequestFeedback requests={requests.filter((entry) => entry.kind === 'question')} />
        <button type="button" class="coach-chip" onClick={props.onCancelPending}>
          {t('coach.cancelConsult')}
        </button>
      </div>
    );
  }
  if (props.answer) {
    return (
      <AnswerView
        response={props.answer}
        projectName={props.projectName}
        details={props.showDetails}
        onToggleDetails={props.onToggleDetails}
      />
    );
  }
  if (props.mode === 'consultation') {
    return <EmptyState title={t('coach.empty.askTitle')} text={t(isRecording ? 'coach.empty.askRecording' : 'coach.empty.askIdle')} />;
  }
  if (suggestions.length === 0) {
    return !isRecording ? (
      <EmptyState title={t('coach.empty.readyTitle')} text={t('coach.empty.readyText')} />
    ) : lastTriggerReason === 'short-transcript' ? (
      <EmptyState title={t('coach.empty.speakTitle')} text={t('coach.empty.speakText')} />
    ) : docContent.trim() !== '' ? (
      <EmptyState title={t('coach.empty.orvTitle')} text={t('coach.empty.orvText')} />
    ) : (
      <EmptyState title={t('coach.empty.listeningTitle')} text={t('coach.empty.listeningText')} />
    );
  }
  const cards = [...suggestions].sort((a, b) => b.createdAt - a.createdAt);
  return (
    <div class="coach-cards">
      {cards.map((card, index) => (
        <SuggestionCard key={card.id} card={card} latest={index === 0} initiallyExpanded={index === 0} />
      ))}
    </div>
  );
}

function Instructions(props: { docContent: string; onDocChange: (text: string) => void; onLoadFile: () => void }) {
  const { t } = useI18n();
  const { docContent } = props;
  return (
    <details class="coach-panel__instructions">
      <summary>{t('coach.instructionsTemplates')}</summary>
      <textarea
        rows={3}
        aria-label={t('coach.instructions')}
        placeholder={t('coach.docPlaceholder')}
        value={docContent}
        onInput={(event) => props.onDocChange((event.currentTarget as HTMLTextAreaElement).value)}
      />
      <div class="coach-panel__templates">
        {TEMPLATES.map((template) => {
          const content = t(`tpl.${template}.content`);
          return (
            <button
              key={template}
              type="button"
              class="coach-chip"
              aria-pressed={docContent === content}
              onClick={() => props.onDocChange(content)}
            >
              {t(`tpl.${template}.label`)}
            </button>
          );
        })}
        <button type="button" class="coach-chip" title={t('coach.loadFromFile')} onClick={props.onLoadFile}>
          {t('coach.plusFile')}
        </button>
      </div>
    </details>
  );
}

function EmptyState({ title, text }: { title: string; text: string }) {
  return (
    <div class="coach-empty">
      <p class="coach-empty__title">{title}</p>
      <p class="coach-empty__text">{text}</p>
    </div>
  );
}
