// The copilot's records as the loop, the panel and the widget mirror see them.

export type SuggestionStatus = 'streaming' | 'complete' | 'superseded' | 'cancelled' | 'timeout' | 'error';

/** A ranked chunk of a knowledge project; the score is a distance (lower is better). */
export interface RagSearchResult {
  chunkId?: string;
  documentName?: string;
  documentId?: string;
  chunkIndex?: number;
  sourcePath?: string;
  text: string;
  score: number;
}

/** One suggestion card; `createdAt` counts milliseconds since the recording started. */
export interface CoachSuggestion {
  id: string;
  text: string;
  createdAt: number;
  status: SuggestionStatus;
  sources?: readonly RagSearchResult[];
}

export type RequestKind = 'decision' | 'suggestion' | 'question';

export type RequestPhase =
  | 'evaluating'
  | 'searching'
  | 'reading'
  | 'generating'
  | 'complete'
  | 'skipped'
  | 'cancelled'
  | 'error';

export type DecisionAction = 'wait' | 'suggest' | 'research';

/** One entry of the activity list; wall-clock milliseconds. */
export interface CoachRequest {
  id: string;
  kind: RequestKind;
  phase: RequestPhase;
  startedAt: number;
  finishedAt?: number;
  message: string;
  model?: string;
  confidence?: number;
  actionProbability?: number;
  actionThreshold?: number;
  decision?: DecisionAction;
  inputTokens?: number;
  outputTokens?: number;
}

export interface WikiToolStep {
  tool: string;
  input?: unknown;
  resultSummary: string;
}

export interface ElaborateRagInfo {
  projectId: string | null;
  projectName: string | null;
  projectPrompt: string | null;
  query: string;
  context: string;
  hits: RagSearchResult[];
}

export interface ElaborateResponse {
  answer: string;
  rag: ElaborateRagInfo;
  toolSteps?: WikiToolStep[];
}

/** One transcript line; times in seconds. */
export interface Utterance {
  speaker?: number | string | null;
  start: number;
  end: number;
  text: string;
}

export type CloudAiReport = 'used' | 'no_credits' | 'paused';
