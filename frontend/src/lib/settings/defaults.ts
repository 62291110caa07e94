// The page's built-in settings document. Every call returns a fresh copy, so
// no caller can change the defaults by accident.

import type { JsonObject } from '../api';

/** The executive-report prompt; the back end fills the four placeholders. */
export const DEFAULT_SUMMARY_TEMPLATE = [
  'Act as a chief of staff who is an expert at synthesizing meetings. Below is the raw transcript of a meeting recorded with Sonvale. Your job is to produce a clear, actionable EXECUTIVE REPORT written in the same language as the transcript (translate the section headings below into that language too).',
  '',
  '## Context',
  '- Title: {title}',
  '- Date: {date}',
  '- Duration: {duration}',
  '',
  '## Required structure (use exactly these headings in markdown)',
  '',
  '### TL;DR (max 3 bullets)',
  'What someone who was not there needs to know in 20 seconds.',
  '',
  '### Decisions made',
  'List of concrete decisions, with an owner if one appears.',
  '',
  '### Next steps (action items)',
  'Markdown table with columns: **Action** · **Owner** · **Deadline** · **Status**. If a value is missing, write "—".',
  '',
  '### Topics discussed',
  'Group by theme, 1-3 sentences per block. Reference the owner or quote literally when it adds value.',
  '',
  '### Risks / blockers',
  'Things that could derail what was agreed, with a mitigation proposal if one was given.',
  '',
  '### Open questions',
  'Unresolved doubts that someone should answer.',
  '',
  '### Key mentions',
  'Names of people, companies, products, metrics or relevant dates.',
  '',
  '## Rules',
  '- Language: the same as the transcript.',
  '- Do not invent anything. If something does not appear or is ambiguous, mark it "Not mentioned".',
  '- Be brief. Each bullet, one line.',
  '- Do not philosophize or give opinions. Executive and operational.',
  '- If you detect several speakers (SP 0, SP 1…), attribute actions whenever possible.',
  '',
  '## Transcript',
  '',
  '```',
  '{transcript}',
  '```',
  '',
].join('\n');

export const DEFAULT_DECISION_MODEL = 'orv-1.13.0';
export const DEFAULT_ACTION_THRESHOLD = 0.8;

export function defaultCoachSection(): JsonObject {
  return {
    enabled: false,
    ragEnabled: true,
    responseMode: 'bullets',
    provider: 'ollama',
    providers: {},
    minIntervalMs: 4000,
    silenceMs: 800,
    windowSec: 90,
    temperature: 0.35,
    timeoutMs: 30000,
    automatic: true,
    orv: { model: DEFAULT_DECISION_MODEL, timeoutMs: 6000, minActionProbability: DEFAULT_ACTION_THRESHOLD },
  };
}

/** Sections that screens complete from these values before applying a change. */
export function sectionDefaults(section: 'naming' | 'folders' | 'meetingSummary'): JsonObject {
  switch (section) {
    case 'naming':
      return { auto: true, llmEnabled: false };
    case 'folders':
      return { autoApplySuggestion: false };
    case 'meetingSummary':
      return { enabledPromptOnStop: true, executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE };
  }
}

export function defaultSettings(): JsonObject {
  return {
    transcription: {
      enabled: true,
      language: 'en',
      modelType: 'deepgram',
      selectedModel: 'nova-3',
      autoTranscribe: true,
      webhookEnabled: false,
    },
    recording: { saveRecording: true, autoTranscribe: true, webhookEnabled: false },
    naming: sectionDefaults('naming'),
    appearance: { theme: 'auto' },
    folders: sectionDefaults('folders'),
    meetingSummary: sectionDefaults('meetingSummary'),
    aiCoach: defaultCoachSection(),
  };
}

/** What the transcription document holds when the back end has none. */
export function transcriptionDocumentDefaults(): JsonObject {
  return {
    enabled: true,
    language: 'en',
    modelType: 'deepgram',
    selectedModel: 'nova-3',
    autoTranscribe: true,
    webhookEnabled: false,
    webhookUrl: '',
  };
}
