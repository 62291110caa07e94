// The copilot and the other AI calls: the decision and suggestion runs with
// their streamed events, titles, folder suggestions and the organiser.

import { callCommand, subscribeEvent, type EventCallback, type Unsubscribe } from '../bridge';
import { unit, type JsonObject } from './common';

export type ProviderKind =
  | 'ollama'
  | 'openai'
  | 'anthropic'
  | 'gemini'
  | 'mistral'
  | 'deepseek'
  | 'minimax'
  | 'openai-compat'
  | 'sonvale-cloud';

export interface ProviderConfig {
  kind: ProviderKind;
  url?: string;
  model?: string;
  apiKey?: string;
}

export type ResponseMode = 'bullets' | 'elaborated';

export interface DecideInput {
  runId: string;
  transcript: string;
  recentSuggestions: string[];
  projectName?: string;
  model?: string;
  timeoutMs?: number;
  provider?: string;
}

export interface ElaborateInput {
  runId?: string | null;
  investigate: boolean;
  providerCfg: ProviderConfig;
  systemDoc: string;
  transcript: string;
  projectId?: string | null;
  userFocus?: string | null;
  timeoutMs?: number;
}

export type CoachDelta =
  | { type: 'start'; runId: string; ts: number }
  | { type: 'delta'; runId: string; text: string }
  | { type: 'done'; runId: string; reason: 'complete' | 'superseded' | 'cancelled' | 'timeout' }
  | { type: 'error'; runId: string; message: string };

export interface CoachLog {
  ts: number;
  level: 'debug' | 'info' | 'warn' | 'error';
  runId: string | null;
  message: string;
}

export interface CoachProgress {
  runId: string;
  phase: 'searching' | 'reading' | 'generating';
  message: string;
  sources?: JsonObject[];
}

export interface TitleOptions {
  model?: string;
  cloud?: boolean;
}

export const CopilotApi = {
  aiCoachTestConnection: (providerCfg: ProviderConfig) =>
    callCommand<string>('ai_coach_test_connection', { providerCfg }),
  aiCoachDecide: (input: DecideInput) => callCommand<JsonObject>('ai_coach_decide', { input }),
  aiCoachCancelDecision: (runId: string) => unit(callCommand('ai_coach_cancel_decision', { runId })),
  /** The text arrives as "coach:delta" events. */
  aiCoachSuggest: (
    runId: string,
    providerCfg: ProviderConfig,
    systemDoc: string,
    transcript: string,
    projectId?: string | null,
    responseMode: ResponseMode = 'bullets',
    timeoutMs?: number,
  ) =>
    unit(
      callCommand('ai_coach_suggest', {
        runId,
        providerCfg,
        systemDoc,
        transcript,
        projectId: projectId ?? null,
        responseMode,
        timeoutMs,
      }),
    ),
  aiCoachElaborate: (input: ElaborateInput) =>
    callCommand<JsonObject>('ai_coach_elaborate', {
      input: {
        runId: input.runId,
        investigate: input.investigate,
        providerCfg: input.providerCfg,
        systemDoc: input.systemDoc,
        transcript: input.transcript,
        projectId: input.projectId ?? null,
        userFocus: input.userFocus ?? null,
        timeoutMs: input.timeoutMs,
      },
    }),
  aiCoachCancel: (runId: string) => unit(callCommand('ai_coach_cancel', { runId })),
  suggestTitleFromTranscript: (transcript: string, options: TitleOptions = {}) => {
    const args: { transcript: string; model?: string; cloud?: boolean } = { transcript };
    if (options.model !== undefined) args.model = options.model;
    if (options.cloud !== undefined) args.cloud = options.cloud;
    return callCommand<string>('suggest_title_from_transcript', args);
  },
  suggestRecordingFolder: (providerCfg: ProviderConfig, recordingId: string) =>
    callCommand<JsonObject | null>('suggest_recording_folder', { providerCfg, recordingId }),
  assistantOrganize: (providerCfg: ProviderConfig, request: string) =>
    callCommand<JsonObject>('assistant_organize', { providerCfg, request }),

  subscribeCoach: (callback: EventCallback<CoachDelta>): Promise<Unsubscribe> =>
    subscribeEvent('coach:delta', callback),
  subscribeCoachLog: (callback: EventCallback<CoachLog>): Promise<Unsubscribe> =>
    subscribeEvent('coach:log', callback),
  subscribeCoachProgress: (callback: EventCallback<CoachProgress>): Promise<Unsubscribe> =>
    subscribeEvent('coach:progress', callback),
};
