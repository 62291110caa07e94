// The copilot's decision loop: when to ask the decision service, which part of
// the transcript goes out, which run replaces or cancels which, and how the
// streamed text reaches the cards.
//
// Guarantees:
// - Inputs are read afresh at every use (never a copy taken when a run began,
//   except a question's consultation snapshot).
// - After every await a run checks that it is still registered (questions
//   also check the generation and their context) before touching any list:
//   late answers, deltas and events of runs that ended or were cancelled
//   change nothing.
// - An activity entry is finished once; later updates to it are dropped.
// - Streamed text reaches the cards at most once per animation frame (or
//   every ~100 ms while the page is hidden, when no frames come).
// - Cancel commands are not awaited; their failures are ignored.

import { batch, effect, signal, untracked, type ReadonlySignal } from '@preact/signals';
import type { CoachDelta, CoachLog, CoachProgress, DecideInput, ElaborateInput, ProviderConfig } from '../api/copilot';
import type { Unsubscribe } from '../bridge';
import { errorText } from '../errors';
import { t } from '../i18n';
import { asObject, cloudAiErrorCode, describeCloudAiError, type Decider } from '../settings/effective';
import type { JsonObject } from '../api/common';
import { evaluateDecision } from './decision';
import { isSendable, transcriptWindow, type TranscriptSource } from './transcript';
import type {
  CloudAiReport,
  CoachRequest,
  CoachSuggestion,
  ElaborateResponse,
  RagSearchResult,
  RequestKind,
  RequestPhase,
} from './types';

/** What the main window gives the loop; read afresh at every use. */
export interface LoopInputs {
  /** The effective copilot section (`effectiveCoach`), provider resolved. */
  config: JsonObject;
  systemDoc: string;
  /** A recording is in progress and the copilot is on. */
  active: boolean;
  activeProjectId: string | null;
  activeProjectName: string | null;
  consultationProjectId: string | null;
  consultation: boolean;
  capturePaused: boolean;
  decider: Decider;
  cloudAiPaused: boolean;
}

/** The back end as the loop uses it; the page's wrappers in production, fakes in tests. */
export interface CoachBackend {
  decide(input: DecideInput): Promise<unknown>;
  cancelDecision(runId: string): Promise<unknown>;
  suggest(args: {
    runId: string;
    providerCfg: ProviderConfig;
    systemDoc: string;
    transcript: string;
    projectId: string | null;
    responseMode: 'bullets' | 'elaborated';
    timeoutMs?: number;
  }): Promise<unknown>;
  elaborate(input: ElaborateInput): Promise<unknown>;
  cancel(runId: string): Promise<unknown>;
  /** The provider configuration for the effective section (may start the built-in engine). */
  providerConfig(config: JsonObject): Promise<ProviderConfig>;
  subscribeDelta(callback: (payload: CoachDelta) => void): Promise<Unsubscribe>;
  subscribeProgress(callback: (payload: CoachProgress) => void): Promise<Unsubscribe>;
  subscribeLog(callback: (payload: CoachLog) => void): Promise<Unsubscribe>;
}

export interface LoopEnvironment {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  /** True while the page gets no animation frames. */
  isHidden(): boolean;
  now(): number;
  uuid(): string;
}

export interface CopilotLoopOptions {
  inputs: () => LoopInputs;
  transcript: TranscriptSource;
  getSessionMs: () => number;
  onCloudAi: (report: CloudAiReport) => void;
  backend: CoachBackend;
  environment?: Partial<LoopEnvironment>;
}

export const MAX_SUGGESTIONS = 5;
export const MAX_REQUESTS = 24;
export const MAX_LOGS = 50;
/** How often streamed text is applied while the page is hidden. */
export const HIDDEN_FLUSH_MS = 100;

export type TriggerReason = 'inactive' | 'short-transcript' | 'ok';

const DEFAULT_DECISION_MODEL = 'orv-1.13.0';

function defaultEnvironment(): LoopEnvironment {
  return {
    requestFrame: (callback) =>
      typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => callback()) : setTimeout(callback, 16),
    cancelFrame: (handle) => {
      if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(handle as number);
      clearTimeout(handle as ReturnType<typeof setTimeout>);
    },
    isHidden: () => typeof document !== 'undefined' && document.hidden,
    now: () => Date.now(),
    uuid: () => crypto.randomUUID(),
  };
}

function finiteNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** A question that lost its context (or the generation) while it waited. */
class QuestionCancelled extends Error {}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/** The text shown for a failure: the missing decision key and cloud codes get their own words. */
export function copilotErrorText(error: unknown): string {
  const raw = errorText(error);
  if (raw.includes('Orvessa API key is not configured')) return t('ch.err.noKey');
  return describeCloudAiError(raw)?.message ?? raw;
}

interface Snapshot {
  active: boolean;
  activeProjectId: string | null;
  paused: boolean;
  capturePaused: boolean;
  enabled: boolean;
  automatic: boolean;
  minIntervalMs: unknown;
  orvModel: unknown;
  orvApiKey: unknown;
  decider: Decider;
  cloudAiPaused: boolean;
  linked: boolean;
  consultation: boolean;
  consultationProjectId: string | null;
  systemDoc: string;
  ragEnabled: boolean;
}

interface ConsultationContext {
  active: boolean;
  consultation: boolean;
  projectId: string | null;
  systemDoc: string;
}

export class CopilotLoop {
  private readonly suggestionsSignal = signal<readonly CoachSuggestion[]>([]);
  private readonly requestsSignal = signal<readonly CoachRequest[]>([]);
  private readonly logsSignal = signal<readonly CoachLog[]>([]);
  private readonly lastErrorSignal = signal<string | null>(null);
  private readonly triggerSignal = signal<TriggerReason | null>(null);
  private readonly pausedSignal = signal(false);
  private readonly linkedSignal = signal(false);

  readonly suggestions: ReadonlySignal<readonly CoachSuggestion[]> = this.suggestionsSignal;
  readonly requests: ReadonlySignal<readonly CoachRequest[]> = this.requestsSignal;
  readonly logs: ReadonlySignal<readonly CoachLog[]> = this.logsSignal;
  readonly lastError: ReadonlySignal<string | null> = this.lastErrorSignal;
  readonly lastTriggerReason: ReadonlySignal<TriggerReason | null> = this.triggerSignal;
  readonly paused: ReadonlySignal<boolean> = this.pausedSignal;
  readonly linked: ReadonlySignal<boolean> = this.linkedSignal;

  private readonly options: CopilotLoopOptions;
  private readonly env: LoopEnvironment;
  private readonly registry = new Map<string, RequestKind>();
  private readonly automaticRuns = new Set<string>();
  /** Completed cloud suggestions report "used" once, by whichever of done or return comes first. */
  private readonly cloudSuggestions = new Set<string>();
  private readonly pending = new Map<string, string>();
  private frame: unknown = null;
  private hiddenTimer: ReturnType<typeof setTimeout> | null = null;
  private currentDecision: string | null = null;
  private lastDecisionKey = '';
  private generation = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private timerKey = '';
  private previous: Snapshot | null = null;
  private unsubscribers: Unsubscribe[] = [];
  private stopEffect: (() => void) | null = null;
  private started = false;
  private disposed = false;

  constructor(options: CopilotLoopOptions) {
    this.options = options;
    this.env = { ...defaultEnvironment(), ...options.environment };
  }

  // Life --------------------------------------------------------------------

  /** Subscribes to the copilot's events and starts following the inputs. */
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.stopEffect = effect(() => {
      const inputs = this.options.inputs();
      const paused = this.pausedSignal.value;
      const linked = this.linkedSignal.value;
      untracked(() => this.onInputs(inputs, paused, linked));
    });
    const { backend } = this.options;
    const subscriptions = [
      backend.subscribeDelta((payload) => this.onDelta(payload)),
      backend.subscribeProgress((payload) => this.onProgress(payload)),
      backend.subscribeLog((payload) => this.onLog(payload)),
    ];
    Promise.allSettled(subscriptions).then((results) => {
      const ready = results.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
      if (this.disposed || ready.length !== results.length) {
        for (const off of ready) off();
        if (!this.disposed) {
          for (const result of results) {
            if (result.status === 'rejected') console.error('[copilot] subscription failed:', result.reason);
          }
          this.lastErrorSignal.value = t('ch.err.activityLink');
        }
        return;
      }
      this.unsubscribers = ready;
      this.linkedSignal.value = true;
    });
  }

  /** The main window went away: every run ends and no later event is handled. */
  dispose(): void {
    if (this.disposed) return;
    this.cancelAll(t('ch.cancel.sessionClosed'));
    this.disposed = true;
    this.stopEffect?.();
    this.stopTimer();
    for (const off of this.unsubscribers) off();
    this.unsubscribers = [];
    this.cancelFlush();
    this.pending.clear();
  }

  // Operations --------------------------------------------------------------

  setPaused(paused: boolean): void {
    this.pausedSignal.value = paused;
  }

  /** "Suggest now". */
  triggerNow(): Promise<void> {
    return this.runSuggestion(false);
  }

  /** Cancels every run; the reason is the user's cancel unless the caller names another. */
  cancelPending(reason: string = t('ch.cancel.byUser')): void {
    this.cancelAll(reason);
  }

  clear(): void {
    this.cancelAll(t('ch.cancel.newSession'));
    batch(() => {
      this.suggestionsSignal.value = [];
      this.requestsSignal.value = [];
      this.lastErrorSignal.value = null;
    });
    this.pending.clear();
    this.cancelFlush();
    this.lastDecisionKey = '';
  }

  // Inputs ------------------------------------------------------------------

  private snapshot(inputs: LoopInputs, paused: boolean, linked: boolean): Snapshot {
    const { config } = inputs;
    const orv = asObject(config.orv) ?? {};
    return {
      active: inputs.active,
      activeProjectId: inputs.activeProjectId,
      paused,
      capturePaused: inputs.capturePaused,
      enabled: config.enabled === true,
      automatic: config.automatic !== false,
      minIntervalMs: config.minIntervalMs,
      orvModel: orv.model,
      orvApiKey: orv.apiKey,
      decider: inputs.decider,
      cloudAiPaused: inputs.cloudAiPaused,
      linked,
      consultation: inputs.consultation,
      consultationProjectId: inputs.consultationProjectId,
      systemDoc: inputs.systemDoc,
      ragEnabled: config.ragEnabled !== false,
    };
  }

  private onInputs(inputs: LoopInputs, paused: boolean, linked: boolean): void {
    if (this.disposed) return;
    const now = this.snapshot(inputs, paused, linked);
    const before = this.previous;
    this.previous = now;
    if (before) this.respondToChanges(before, now);
    this.updateTimer(now);
  }

  /** In this order; a run is cancelled once, with the first reason that reaches it. */
  private respondToChanges(before: Snapshot, now: Snapshot): void {
    const changed = (key: keyof Snapshot) => before[key] !== now[key];
    if (changed('activeProjectId')) {
      this.cancelAll(t('ch.cancel.projectChanged'));
      this.lastDecisionKey = '';
    }
    if (changed('active') && !now.active) {
      this.cancelAll(t('ch.cancel.recEnded'));
      this.lastDecisionKey = '';
    }
    const autoOff = now.paused || now.capturePaused || !now.enabled || !now.automatic;
    if ((changed('paused') || changed('capturePaused') || changed('enabled') || changed('automatic')) && autoOff) {
      const reason = t('ch.cancel.autoPaused');
      if (this.currentDecision !== null) this.cancelRun(this.currentDecision, reason);
      for (const id of [...this.automaticRuns]) this.cancelRun(id, reason);
    }
    if (changed('orvApiKey') || changed('orvModel') || changed('decider')) this.lastDecisionKey = '';
    if (changed('consultation') || changed('systemDoc') || changed('ragEnabled')) {
      this.cancelKind('question', t('ch.cancel.consultChanged'));
    }
    if (
      (changed('consultationProjectId') || changed('consultation') || changed('active') || changed('ragEnabled')) &&
      now.ragEnabled &&
      (now.consultation || !now.active)
    ) {
      this.cancelKind('question', t('ch.cancel.baseChanged'));
    }
    if (changed('active')) {
      this.cancelKind('question', t(now.active ? 'ch.cancel.recStarted' : 'ch.cancel.recStopped'));
    }
    if (changed('enabled') && !now.enabled) this.cancelKind('question', t('ch.cancel.disabled'));
  }

  private updateTimer(now: Snapshot): void {
    const key = JSON.stringify([
      now.active,
      now.capturePaused,
      now.activeProjectId,
      now.enabled,
      now.automatic,
      now.minIntervalMs,
      now.orvModel,
      now.orvApiKey,
      now.decider,
      now.cloudAiPaused,
      now.paused,
      now.linked,
    ]);
    if (key === this.timerKey) return;
    this.timerKey = key;
    this.stopTimer();
    const runs =
      now.linked &&
      now.active &&
      now.enabled &&
      !now.paused &&
      !now.capturePaused &&
      now.automatic &&
      !(now.decider === 'sonvale-cloud' && now.cloudAiPaused);
    if (!runs) return;
    const period = Math.max(250, finiteNumber(now.minIntervalMs) ?? 4000);
    this.timer = setInterval(() => void this.tick(), period);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private window(): string {
    const { config } = this.options.inputs();
    const windowSec = finiteNumber(config.windowSec) ?? 90;
    const source = this.options.transcript;
    return transcriptWindow(source.utterances.peek(), source.finalTranscript.peek(), windowSec);
  }

  // Activity and cards --------------------------------------------------------

  private addEntry(entry: CoachRequest): void {
    this.registry.set(entry.id, entry.kind);
    batch(() => {
      this.requestsSignal.value = [entry, ...this.requestsSignal.peek()].slice(0, MAX_REQUESTS);
      this.lastErrorSignal.value = null;
    });
  }

  private updateEntry(id: string, patch: Partial<CoachRequest>): void {
    const list = this.requestsSignal.peek();
    const index = list.findIndex((entry) => entry.id === id);
    const entry = list[index];
    if (!entry || entry.finishedAt !== undefined) return;
    const next = [...list];
    next[index] = { ...entry, ...patch };
    this.requestsSignal.value = next;
  }

  private finishEntry(id: string, phase: RequestPhase, message: string, extra: Partial<CoachRequest> = {}): void {
    this.updateEntry(id, { ...extra, phase, message, finishedAt: this.env.now() });
  }

  private updateCard(id: string, change: (card: CoachSuggestion) => CoachSuggestion | null): void {
    const list = this.suggestionsSignal.peek();
    const index = list.findIndex((card) => card.id === id);
    const card = list[index];
    if (!card) return;
    const updated = change(card);
    if (!updated || updated === card) return;
    const next = [...list];
    next[index] = updated;
    this.suggestionsSignal.value = next;
  }

  private unregister(id: string): void {
    this.registry.delete(id);
    this.automaticRuns.delete(id);
    this.cloudSuggestions.delete(id);
  }

  private isRegistered(id: string): boolean {
    return !this.disposed && this.registry.has(id);
  }

  private reportFailure(error: unknown): void {
    const code = cloudAiErrorCode(errorText(error));
    if (code === 'no_credits' || code === 'paused') this.options.onCloudAi(code);
  }

  // Cancelling --------------------------------------------------------------

  private cancelRun(id: string, reason: string): void {
    const kind = this.registry.get(id);
    if (kind === undefined) return;
    this.unregister(id);
    this.pending.delete(id);
    batch(() => {
      this.finishEntry(id, 'cancelled', reason);
      this.updateCard(id, (card) => (card.status === 'streaming' ? { ...card, status: 'cancelled' } : null));
    });
    const { backend } = this.options;
    const call = kind === 'decision' ? backend.cancelDecision(id) : backend.cancel(id);
    call.catch(() => {});
    if (this.currentDecision === id) this.currentDecision = null;
  }

  private cancelAll(reason: string): void {
    this.generation += 1;
    for (const id of [...this.registry.keys()]) this.cancelRun(id, reason);
  }

  private cancelKind(kind: RequestKind, reason: string): void {
    for (const [id, runKind] of [...this.registry]) if (runKind === kind) this.cancelRun(id, reason);
  }

  // Decisions ---------------------------------------------------------------

  /** One tick of the decision timer. */
  async tick(): Promise<void> {
    if (this.disposed || this.registry.size > 0) return;
    const inputs = this.options.inputs();
    const window = this.window();
    const key = `${inputs.activeProjectId ?? ''}\u0000${window}`;
    if (key === this.lastDecisionKey || !isSendable(window)) return;
    this.lastDecisionKey = key;

    const orv = asObject(inputs.config.orv) ?? {};
    const model = text(orv.model);
    const runId = this.env.uuid();
    this.currentDecision = runId;
    this.addEntry({
      id: runId,
      kind: 'decision',
      phase: 'evaluating',
      startedAt: this.env.now(),
      model: model || DEFAULT_DECISION_MODEL,
      message: t('ch.eval'),
    });

    const recentSuggestions = this.suggestionsSignal
      .peek()
      .filter((card) => card.status === 'complete')
      .slice(0, 3)
      .map((card) => card.text);
    const input: DecideInput = { runId, transcript: window, recentSuggestions };
    if (inputs.activeProjectName) input.projectName = inputs.activeProjectName;
    if (model !== undefined) input.model = model;
    const decisionTimeout = finiteNumber(orv.timeoutMs);
    if (decisionTimeout !== undefined) input.timeoutMs = decisionTimeout;
    input.provider = inputs.decider === 'sonvale-cloud' ? 'sonvale-cloud' : 'orv';

    let act = false;
    try {
      const answer = record(await this.options.backend.decide(input));
      if (this.options.inputs().decider === 'sonvale-cloud') this.options.onCloudAi('used');
      if (!this.isRegistered(runId)) return;
      const outcome = evaluateDecision(answer, orv.minActionProbability);
      const extra: Partial<CoachRequest> = {
        actionProbability: outcome.probability,
        actionThreshold: outcome.threshold,
        decision: outcome.decision,
      };
      const answeredModel = text(answer.model);
      if (answeredModel !== undefined) extra.model = answeredModel;
      const confidence = finiteNumber(answer.confidence);
      if (confidence !== undefined) extra.confidence = confidence;
      const inputTokens = finiteNumber(answer.inputTokens);
      if (inputTokens !== undefined) extra.inputTokens = inputTokens;
      const outputTokens = finiteNumber(answer.outputTokens);
      if (outputTokens !== undefined) extra.outputTokens = outputTokens;
      this.finishEntry(runId, outcome.acting ? 'complete' : 'skipped', t(outcome.message), extra);
      act = outcome.acting;
    } catch (error) {
      this.reportFailure(error);
      if (this.isRegistered(runId)) {
        const message = copilotErrorText(error);
        this.lastErrorSignal.value = message;
        this.finishEntry(runId, 'error', message);
      }
    } finally {
      this.unregister(runId);
      if (this.currentDecision === runId) this.currentDecision = null;
    }
    if (act) await this.runSuggestion(true);
  }

  // Suggestions -------------------------------------------------------------

  private async runSuggestion(automatic: boolean): Promise<void> {
    if (this.disposed) return;
    const inputs = this.options.inputs();
    if (!inputs.active || inputs.config.enabled !== true) {
      this.triggerSignal.value = 'inactive';
      return;
    }
    if (!this.linkedSignal.peek()) {
      this.lastErrorSignal.value = t('ch.err.connecting');
      return;
    }
    const window = this.window();
    if (!isSendable(window)) {
      this.triggerSignal.value = 'short-transcript';
      return;
    }
    if (automatic && [...this.registry.values()].some((kind) => kind === 'question' || kind === 'suggestion')) return;
    this.cancelKind('suggestion', t('ch.cancel.superseded'));

    const runId = this.env.uuid();
    batch(() => {
      this.addEntry({
        id: runId,
        kind: 'suggestion',
        phase: 'searching',
        startedAt: this.env.now(),
        message: t(inputs.activeProjectId ? 'ch.prep.project' : 'ch.prep.conversation'),
      });
      if (automatic) this.automaticRuns.add(runId);
      this.triggerSignal.value = 'ok';
      const card: CoachSuggestion = { id: runId, text: '', createdAt: this.options.getSessionMs(), status: 'streaming' };
      this.suggestionsSignal.value = [card, ...this.suggestionsSignal.peek()].slice(0, MAX_SUGGESTIONS);
    });

    try {
      const providerCfg = await this.options.backend.providerConfig(this.options.inputs().config);
      if (!this.isRegistered(runId)) return;
      const current = this.options.inputs();
      const { config } = current;
      const configuredTimeout = finiteNumber(config.timeoutMs);
      const timeoutMs =
        config.provider === 'local' ? Math.max(configuredTimeout ?? 30_000, 90_000) : configuredTimeout;
      const args: Parameters<CoachBackend['suggest']>[0] = {
        runId,
        providerCfg,
        systemDoc: current.systemDoc,
        transcript: window,
        projectId: config.ragEnabled === false ? null : current.activeProjectId,
        responseMode: config.responseMode === 'elaborated' ? 'elaborated' : 'bullets',
      };
      if (timeoutMs !== undefined) args.timeoutMs = timeoutMs;
      if (providerCfg.kind === 'sonvale-cloud') this.cloudSuggestions.add(runId);
      await this.options.backend.suggest(args);
      if (!this.isRegistered(runId)) return;
      if (this.cloudSuggestions.delete(runId)) this.options.onCloudAi('used');
      batch(() => {
        this.applyPending(runId);
        this.finishEntry(runId, 'complete', t('ch.run.done'));
        this.updateCard(runId, (card) => ({ ...card, status: 'complete' }));
      });
    } catch (error) {
      this.reportFailure(error);
      if (this.isRegistered(runId)) {
        const message = copilotErrorText(error);
        batch(() => {
          this.applyPending(runId);
          this.lastErrorSignal.value = message;
          this.finishEntry(runId, 'error', message);
          this.updateCard(runId, (card) => ({ ...card, status: 'error', text: card.text || message }));
        });
      }
    } finally {
      this.unregister(runId);
    }
  }

  // Questions ---------------------------------------------------------------

  private consultationContext(): ConsultationContext {
    const inputs = this.options.inputs();
    const free = inputs.consultation || !inputs.active;
    let projectId =
      free && inputs.consultationProjectId !== null ? inputs.consultationProjectId : inputs.activeProjectId;
    if (inputs.config.ragEnabled === false) projectId = null;
    return { active: inputs.active, consultation: inputs.consultation, projectId, systemDoc: inputs.systemDoc };
  }

  /** One question from the panel; fails with the text the panel shows. */
  async elaborateNow(question?: string | null, investigate = true): Promise<ElaborateResponse> {
    const inputs = this.options.inputs();
    if (inputs.config.enabled !== true) throw new Error(t('ch.err.disabled'));
    if (!this.linkedSignal.peek() || this.disposed) throw new Error(t('ch.err.connectingShort'));

    const snapshot = this.consultationContext();
    const free = inputs.consultation || !inputs.active;
    const transcript = free ? '' : this.window();
    const focus = question ?? null;
    if (!isSendable(transcript) && (focus ?? '').trim().length < 3) throw new Error(t('ch.err.emptyQuestion'));

    this.cancelKind('question', t('ch.cancel.newQuestion'));
    this.cancelKind('suggestion', t('ch.cancel.newQuestion'));

    const runId = this.env.uuid();
    const generation = this.generation;
    this.addEntry({
      id: runId,
      kind: 'question',
      phase: 'searching',
      startedAt: this.env.now(),
      message: t(investigate ? 'ch.q.investigating' : 'ch.q.preparing'),
    });

    const sameContext = () => {
      const now = this.consultationContext();
      return (
        now.active === snapshot.active &&
        now.consultation === snapshot.consultation &&
        now.projectId === snapshot.projectId &&
        now.systemDoc === snapshot.systemDoc
      );
    };
    const check = () => {
      const registered = this.isRegistered(runId);
      const same = sameContext();
      if (registered && !same) this.cancelRun(runId, t('ch.cancel.consultChanged'));
      if (generation !== this.generation || !registered || !same) throw new QuestionCancelled(t('ch.err.cancelled'));
    };

    try {
      const providerCfg = await this.options.backend.providerConfig(this.options.inputs().config);
      check();
      const configuredTimeout = finiteNumber(this.options.inputs().config.timeoutMs) ?? 30_000;
      const answer = await this.options.backend.elaborate({
        runId,
        investigate,
        providerCfg,
        systemDoc: snapshot.systemDoc,
        transcript,
        projectId: snapshot.projectId,
        userFocus: focus,
        timeoutMs: Math.max(configuredTimeout, investigate ? 90_000 : 30_000),
      });
      if (providerCfg.kind === 'sonvale-cloud') this.options.onCloudAi('used');
      check();
      const response = normaliseResponse(answer);
      this.finishEntry(runId, 'complete', t('ch.q.done', { count: response.rag.hits.length }));
      return response;
    } catch (error) {
      if (error instanceof QuestionCancelled) throw new Error(error.message);
      this.reportFailure(error);
      const message = copilotErrorText(error);
      if (this.isRegistered(runId)) this.finishEntry(runId, 'error', message);
      throw new Error(message);
    } finally {
      this.unregister(runId);
    }
  }

  // Events ------------------------------------------------------------------

  private onDelta(payload: CoachDelta): void {
    if (this.disposed || !payload || typeof payload.runId !== 'string' || !this.registry.has(payload.runId)) return;
    const id = payload.runId;
    if (payload.type === 'delta') {
      if (typeof payload.text !== 'string' || payload.text === '') return;
      this.pending.set(id, (this.pending.get(id) ?? '') + payload.text);
      this.scheduleFlush();
      return;
    }
    if (payload.type !== 'done' && payload.type !== 'error') return;
    const reason = payload.type === 'error' ? 'error' : payload.reason;
    const failed = reason === 'error' || reason === 'timeout';
    const message =
      payload.type === 'error'
        ? copilotErrorText(payload.message)
        : t(failed ? 'ch.run.failed' : reason === 'complete' ? 'ch.run.done' : 'ch.run.cancelled');
    const phase: RequestPhase = failed ? 'error' : reason === 'complete' ? 'complete' : 'cancelled';
    const reportUsed = reason === 'complete' && this.cloudSuggestions.has(id);
    batch(() => {
      this.applyPending(id);
      if (failed) this.lastErrorSignal.value = message;
      this.finishEntry(id, phase, message);
      this.updateCard(id, (card) => ({ ...card, status: reason }));
    });
    this.unregister(id);
    if (reportUsed) this.options.onCloudAi('used');
    if (payload.type === 'error') this.reportFailure(payload.message);
  }

  private onProgress(payload: CoachProgress): void {
    if (this.disposed || !payload || typeof payload.runId !== 'string' || !this.registry.has(payload.runId)) return;
    const phase = payload.phase;
    if (phase !== 'searching' && phase !== 'reading' && phase !== 'generating') return;
    batch(() => {
      this.updateEntry(payload.runId, { phase, message: typeof payload.message === 'string' ? payload.message : '' });
      if (Array.isArray(payload.sources)) {
        const sources = payload.sources as unknown as RagSearchResult[];
        this.updateCard(payload.runId, (card) => ({ ...card, sources }));
      }
    });
  }

  private onLog(payload: CoachLog): void {
    if (this.disposed || !payload) return;
    this.logsSignal.value = [payload, ...this.logsSignal.peek()].slice(0, MAX_LOGS);
  }

  // Streaming ---------------------------------------------------------------

  private scheduleFlush(): void {
    if (this.frame === null) this.frame = this.env.requestFrame(() => this.flush());
    // A hidden page gets no frames; the widget still needs the text.
    if (this.hiddenTimer === null && this.env.isHidden()) {
      this.hiddenTimer = setTimeout(() => this.flush(), HIDDEN_FLUSH_MS);
    }
  }

  private cancelFlush(): void {
    if (this.frame !== null) this.env.cancelFrame(this.frame);
    if (this.hiddenTimer !== null) clearTimeout(this.hiddenTimer);
    this.frame = null;
    this.hiddenTimer = null;
  }

  private flush(): void {
    this.cancelFlush();
    if (this.pending.size === 0) return;
    const texts = new Map(this.pending);
    this.pending.clear();
    this.suggestionsSignal.value = this.suggestionsSignal
      .peek()
      .map((card) => (texts.has(card.id) ? { ...card, text: card.text + (texts.get(card.id) ?? '') } : card));
  }

  /** Shows one run's text at once (when it ends). */
  private applyPending(id: string): void {
    const waiting = this.pending.get(id);
    if (waiting === undefined) return;
    this.pending.delete(id);
    this.updateCard(id, (card) => ({ ...card, text: card.text + waiting }));
  }
}

/** The answer of `ai_coach_elaborate` with every list present. */
export function normaliseResponse(value: unknown): ElaborateResponse {
  const fields = record(value);
  const rag = record(fields.rag);
  const nullableText = (field: unknown) => (typeof field === 'string' ? field : null);
  const response: ElaborateResponse = {
    answer: typeof fields.answer === 'string' ? fields.answer : '',
    rag: {
      projectId: nullableText(rag.projectId),
      projectName: nullableText(rag.projectName),
      projectPrompt: nullableText(rag.projectPrompt),
      query: typeof rag.query === 'string' ? rag.query : '',
      context: typeof rag.context === 'string' ? rag.context : '',
      hits: Array.isArray(rag.hits) ? (rag.hits as RagSearchResult[]) : [],
    },
  };
  if (Array.isArray(fields.toolSteps) && fields.toolSteps.length > 0) {
    response.toolSteps = fields.toolSteps as ElaborateResponse['toolSteps'];
  }
  return response;
}

