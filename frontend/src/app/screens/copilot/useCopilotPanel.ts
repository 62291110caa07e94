// What the copilot column does besides drawing: its keyboard shortcut, the
// question asked of Tavrel (an answer belongs to the context it was asked in),
// instructions loaded from a file, and the one diagnostic line.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import { SystemApi } from '../../../lib/api/system';
import type { TriggerReason } from '../../../lib/copilot/loop';
import type { PanelMode } from '../../../lib/copilot/session';
import type { ElaborateResponse } from '../../../lib/copilot/types';
import { errorDetailText } from '../../../lib/errors';
import type { I18nBinding } from '../../../lib/i18n';
import { asObject, providerRow } from '../../../lib/settings';
import { openFileDialog } from '../../../lib/shell';

/** Ctrl or Cmd with Shift and K. */
export function isPanelShortcut(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && event.shiftKey && !event.altKey && event.key.toLowerCase() === 'k';
}

/** Calls the latest `onToggle` on the panel's shortcut. */
export function usePanelShortcut(onToggle: () => void): void {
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
}

/** The name of the chosen service when it needs a key and has none. */
function missingKeyProvider(config: JsonObject, t: I18nBinding['t']): string | null {
  const row = providerRow(config.provider);
  if (!row || !row.needsKey) return null;
  const entry = asObject(asObject(config.providers)?.[row.id]);
  const key = entry?.apiKey;
  if (typeof key === 'string' && key.trim() !== '') return null;
  return row.labelKey ? t(row.labelKey) : row.label;
}

export interface DiagnosticInput {
  config: JsonObject;
  lastError: string | null;
  lastTriggerReason: TriggerReason | null;
  consultation: boolean;
  isRecording: boolean;
  /** Whether an answer is shown (the consultation line then stands above it). */
  answered: boolean;
}

/** The diagnostic line under the panel, or null when there is nothing to say there. */
export function diagnosticLine(input: DiagnosticInput, t: I18nBinding['t']): string | null {
  const { config, lastError, consultation, isRecording } = input;
  const enabled = config.enabled === true;
  const missingKey = missingKeyProvider(config, t);
  if (input.answered && consultation && enabled && !lastError && missingKey === null) return null;
  if (missingKey !== null) return t('coach.diag.missingKey', { provider: missingKey });
  if (!enabled) return t('coach.diag.disabled');
  if (lastError) return t('coach.diag.error', { error: lastError });
  if (consultation) return t(isRecording ? 'coach.diag.manualRecording' : 'coach.diag.freeConsult');
  if (isRecording) return input.lastTriggerReason === 'short-transcript' ? t('coach.diag.speakMore') : null;
  return t('coach.diag.startRecording');
}

export interface QuestionContext {
  mode: PanelMode;
  isRecording: boolean;
  activeProject: JsonObject | undefined;
  docContent: string;
  ragEnabled: boolean;
  enabled: boolean;
  onElaborate: (question: string, investigate: boolean) => Promise<ElaborateResponse>;
}

/** The question to Tavrel: its text, the answer or failure, and whether to search the wiki. */
export function useQuestion(context: QuestionContext) {
  const { mode, isRecording, activeProject, docContent, ragEnabled } = context;
  const consultation = mode === 'consultation';
  const hasProject = activeProject !== undefined;
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<ElaborateResponse | null>(null);
  const [asking, setAsking] = useState(false);
  const [askError, setAskError] = useState<string | null>(null);
  const defaultInvestigate = () => consultation && hasProject && ragEnabled;
  const [investigate, setInvestigate] = useState(defaultInvestigate);
  const [showDetails, setShowDetails] = useState(false);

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
    if (asking || !context.enabled) return;
    const askedToken = token.current;
    const askedContext = latestContext.current;
    const unchanged = () => token.current === askedToken && latestContext.current === askedContext;
    setAsking(true);
    setAskError(null);
    setAnswer(null);
    try {
      const response = await context.onElaborate(question, investigate);
      if (unchanged()) {
        setAnswer(response);
        setShowDetails(false);
      }
    } catch (error) {
      if (unchanged()) setAskError(errorDetailText(error));
    } finally {
      if (unchanged()) setAsking(false);
    }
  };

  return {
    question,
    setQuestion,
    answer,
    asking,
    askError,
    clearAskError: () => setAskError(null),
    investigate,
    setInvestigate,
    showDetails,
    toggleDetails: () => setShowDetails((value) => !value),
    ask,
  };
}

/** Instructions read from a Markdown or text file; a failure is kept for the panel's banner. */
export function useInstructionsFile(onDocChange: (text: string) => void) {
  const [fileError, setFileError] = useState<string | null>(null);
  const loadFromFile = async () => {
    setFileError(null);
    try {
      const chosen = await openFileDialog({ filters: [{ name: 'Markdown', extensions: ['md', 'markdown', 'txt'] }] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      onDocChange(await SystemApi.readTextFile(path));
    } catch (error) {
      const message = errorDetailText(error);
      console.error('load doc failed:', message);
      setFileError(message);
    }
  };
  return { fileError, clearFileError: () => setFileError(null), loadFromFile };
}
