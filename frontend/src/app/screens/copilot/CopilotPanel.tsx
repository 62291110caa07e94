// The right-hand column in which Tavrel speaks: suggestion cards, activity and
// logs, the question bar with its answer, the instructions with templates,
// and one diagnostic line. Everything model- or file-made is shown as text.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import type { CoachLog } from '../../../lib/api/copilot';
import { SystemApi } from '../../../lib/api/system';
import type { TriggerReason } from '../../../lib/copilot/loop';
import type { PanelMode } from '../../../lib/copilot/session';
import type { CoachRequest, CoachSuggestion, ElaborateResponse } from '../../../lib/copilot/types';
import { useI18n, type I18nBinding } from '../../../lib/i18n';
import { asObject, providerRow } from '../../../lib/settings';
import { openFileDialog } from '../../../lib/shell';
import { pageModifierLabel } from '../../../ui/keys';
import { AnswerView } from './AnswerView';
import { RequestFeedback } from './RequestFeedback';
import { SuggestionCard } from './SuggestionCard';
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

/** Ctrl or Cmd with Shift and K. */
export function isPanelShortcut(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && event.shiftKey && !event.altKey && event.key.toLowerCase() === 'k';
}

function missingKeyProvider(config: JsonObject, t: I18nBinding['t']): string | null {
  const row = providerRow(config.provider);
  if (!row || !row.needsKey) return null;
  const entry = asObject(asObject(config.providers)?.[row.id]);
  const key = entry?.apiKey;
  if (typeof key === 'string' && key.trim() !== '') return null;
  return row.labelKey ? t(row.labelKey) : row.label;
}

function projectName(project: JsonObject | undefined): string | null {
  return typeof project?.name === 'string' ? project.name : null;
}

export function CopilotPanel(props: CopilotPanelProps) {
  const { t } = useI18n();
  const { open, onToggle } = props;
  const shortcut = `${pageModifierLabel()}+Shift+K`;
  const toggleRef = useRef(onToggle);
  toggleRef.current = onToggle;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isPanelShortcut(event)) return;
      event.preventDefault();
      toggleRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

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
  const {
    config,
    suggestions,
    requests,
    logs,
    lastError,
    lastTriggerReason,
    paused,
    docContent,
    isRecording,
    mode,
    activeProject,
  } = props;
  const enabled = config.enabled === true;
  const ragEnabled = config.ragEnabled !== false;
  const consultation = mode === 'consultation';
  const hasProject = activeProject !== undefined;
  const name = projectName(activeProject);

  const [showActivity, setShowActivity] = useState(false);
  const [showTech, setShowTech] = useState(false);
  const [askOpen, setAskOpen] = useState(false);
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<ElaborateResponse | null>(null);
  const [asking, setAsking] = useState(false);
  const [askError, setAskError] = useState<string | null>(null);
  const defaultInvestigate = () => consultation && hasProject && ragEnabled;
  const [investigate, setInvestigate] = useState(defaultInvestigate);
  const [showDetails, setShowDetails] = useState(false);
  const [fileError, setFileError] = useState<string | null>(null);

  // Answers belong to the context they were asked in.
  const token = useRef(0);
  const contextKey = JSON.stringify([mode, isRecording, activeProject?.id ?? null, docContent, ragEnabled]);
  const latestContext = useRef(contextKey);
  latestContext.current = contextKey;
  const firstContext = useRef(true);
  useEffect(() => {
    if (firstContext.current) {
      firstContext.current = false;
      return;
    }
    token.current += 1;
    setAnswer(null);
    setAskError(null);
    setShowDetails(false);
    setAsking(false);
    setInvestigate(defaultInvestigate());
  }, [activeProject?.id ?? null, ragEnabled, docContent, hasProject, mode, isRecording]);

  const ask = async () => {
    if (asking || !enabled) return;
    const askedToken = token.current;
    const askedContext = latestContext.current;
    const unchanged = () => token.current === askedToken && latestContext.current === askedContext;
    setAsking(true);
    setAskError(null);
    setAnswer(null);
    try {
      const response = await props.onElaborate(question, investigate);
      if (unchanged()) {
        setAnswer(response);
        setShowDetails(false);
      }
    } catch (error) {
      if (unchanged()) setAskError(error instanceof Error ? error.message : String(error));
    } finally {
      if (unchanged()) setAsking(false);
    }
  };

  const loadFromFile = async () => {
    setFileError(null);
    try {
      const chosen = await openFileDialog({ filters: [{ name: 'Markdown', extensions: ['md', 'markdown', 'txt'] }] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      props.onDocChange(await SystemApi.readTextFile(path));
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      console.error('load doc failed:', message);
      setFileError(message);
    }
  };

  const running = requests.filter((entry) => entry.finishedAt === undefined);
  const newestRunning = newestEntry(running);
  const missingKey = missingKeyProvider(config, t);

  let diagnostic: string | null;
  if (missingKey !== null) diagnostic = t('coach.diag.missingKey', { provider: missingKey });
  else if (!enabled) diagnostic = t('coach.diag.disabled');
  else if (lastError) diagnostic = t('coach.diag.error', { error: lastError });
  else if (consultation) diagnostic = t(isRecording ? 'coach.diag.manualRecording' : 'coach.diag.freeConsult');
  else if (isRecording) diagnostic = lastTriggerReason === 'short-transcript' ? t('coach.diag.speakMore') : null;
  else diagnostic = t('coach.diag.startRecording');
  const diagnosticShownAbove = answer !== null && consultation && enabled && !lastError && missingKey === null;

  let listArea: ComponentChildren;
  if (asking) {
    listArea = (
      <div class="coach-panel__asking">
        <RequestFeedback requests={requests.filter((entry) => entry.kind === 'question')} />
        <button type="button" class="coach-chip" onClick={props.onCancelPending}>
          {t('coach.cancelConsult')}
        </button>
      </div>
    );
  } else if (answer) {
    listArea = (
      <AnswerView
        response={answer}
        projectName={name}
        details={showDetails}
        onToggleDetails={() => setShowDetails((value) => !value)}
      />
    );
  } else if (consultation) {
    listArea = (
      <EmptyState title={t('coach.empty.askTitle')} text={t(isRecording ? 'coach.empty.askRecording' : 'coach.empty.askIdle')} />
    );
  } else if (suggestions.length === 0) {
    listArea = !isRecording ? (
      <EmptyState title={t('coach.empty.readyTitle')} text={t('coach.empty.readyText')} />
    ) : lastTriggerReason === 'short-transcript' ? (
      <EmptyState title={t('coach.empty.speakTitle')} text={t('coach.empty.speakText')} />
    ) : docContent.trim() !== '' ? (
      <EmptyState title={t('coach.empty.orvTitle')} text={t('coach.empty.orvText')} />
    ) : (
      <EmptyState title={t('coach.empty.listeningTitle')} text={t('coach.empty.listeningText')} />
    );
  } else {
    const cards = [...suggestions].sort((a, b) => b.createdAt - a.createdAt);
    listArea = (
      <div class="coach-cards">
        {cards.map((card, index) => (
          <SuggestionCard key={card.id} card={card} latest={index === 0} initiallyExpanded={index === 0} />
        ))}
      </div>
    );
  }

  return (
    <aside class="coach-panel" hidden={props.hidden} data-mode={mode}>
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
          {newestRunning?.message ?? ''}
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
            onClick={() => setShowActivity((value) => !value)}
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
          {answer ? <p>{t(isRecording ? 'coach.diag.manualRecording' : 'coach.diag.freeConsult')}</p> : null}
        </div>
      ) : null}

      {showActivity ? (
        <div class="coach-panel__activity" aria-label={t('coach.activityTitle')}>
          <RequestFeedback requests={requests} />
          <button type="button" class="coach-chip" aria-pressed={showTech} onClick={() => setShowTech((value) => !value)}>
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
      ) : null}

      <div class="coach-panel__list">
        {askError ? (
          <div class="coach-banner coach-banner--error" role="alert">
            <span>{askError}</span>
            <button type="button" class="coach-chip" aria-label={t('coach.closeError')} onClick={() => setAskError(null)}>
              ×
            </button>
          </div>
        ) : null}
        {listArea}
      </div>

      {fileError ? (
        <div class="coach-banner coach-banner--error" role="alert">
          <span>{t('coach.fileReadError', { error: fileError })}</span>
          <button type="button" class="coach-chip" aria-label={t('coach.close')} onClick={() => setFileError(null)}>
            ×
          </button>
        </div>
      ) : null}

      <QuestionBar
        open={consultation || askOpen}
        closable={!consultation}
        question={question}
        onQuestion={setQuestion}
        onOpen={() => setAskOpen(true)}
        onClose={() => setAskOpen(false)}
        onAsk={() => void ask()}
        asking={asking}
        enabled={enabled}
        projectName={name}
        investigate={investigate}
        onInvestigate={setInvestigate}
        investigateDisabled={!hasProject || !ragEnabled || asking}
      />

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
          <button type="button" class="coach-chip" title={t('coach.loadFromFile')} onClick={() => void loadFromFile()}>
            {t('coach.plusFile')}
          </button>
        </div>
      </details>

      {diagnostic !== null && !diagnosticShownAbove ? (
        <p class="coach-panel__diag" data-error={lastError ? true : undefined}>
          {diagnostic}
        </p>
      ) : null}
    </aside>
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

interface QuestionBarProps {
  open: boolean;
  closable: boolean;
  question: string;
  onQuestion: (text: string) => void;
  onOpen: () => void;
  onClose: () => void;
  onAsk: () => void;
  asking: boolean;
  enabled: boolean;
  projectName: string | null;
  investigate: boolean;
  onInvestigate: (value: boolean) => void;
  investigateDisabled: boolean;
}

function QuestionBar(props: QuestionBarProps) {
  const { t } = useI18n();
  const field = useRef<HTMLInputElement>(null);
  const launcher = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(props.open);

  useLayoutEffect(() => {
    if (props.open === wasOpen.current) return;
    wasOpen.current = props.open;
    if (props.open && props.closable) field.current?.focus();
    if (!props.open) launcher.current?.focus();
  }, [props.open]);

  if (!props.open) {
    return (
      <button ref={launcher} type="button" class="coach-ask-launcher" onClick={props.onOpen}>
        {t('coach.askTavrel')}
      </button>
    );
  }
  const inputId = 'coach-question';
  return (
    <form
      class="coach-question"
      onSubmit={(event) => {
        event.preventDefault();
        if (!props.asking) props.onAsk();
      }}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && props.closable) {
          event.preventDefault();
          props.onClose();
        }
      }}
    >
      <div class="coach-question__head">
        <label for={inputId}>{t('coach.questionLabel')}</label>
        {props.closable ? (
          <button type="button" class="coach-chip" aria-label={t('coach.closeQuestion')} onClick={props.onClose}>
            ×
          </button>
        ) : null}
      </div>
      <div class="coach-question__row">
        <input
          ref={field}
          id={inputId}
          type="text"
          value={props.question}
          placeholder={
            props.projectName !== null
              ? t('coach.questionPlaceholderIn', { name: props.projectName })
              : t('coach.questionPlaceholder')
          }
          onInput={(event) => props.onQuestion((event.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit" class="coach-chip coach-chip--primary" disabled={props.asking || !props.enabled}>
          {t(props.asking ? 'coach.asking' : 'coach.ask')}
        </button>
      </div>
      <details class="coach-question__options">
        <summary>{t('coach.queryOptions')}</summary>
        <label class="coach-question__switch">
          <input
            type="checkbox"
            role="switch"
            checked={props.investigate}
            disabled={props.investigateDisabled}
            onChange={(event) => props.onInvestigate((event.currentTarget as HTMLInputElement).checked)}
          />
          {t('coach.investigate')}
        </label>
        <p class="coach-question__hint">
          {props.projectName !== null
            ? t('coach.investigateHint', { name: props.projectName })
            : t('coach.investigateNoWiki')}
        </p>
      </details>
    </form>
  );
}
