// A loop wired to the fake bridge, with the back end's answers in the test's hands.

import { signal } from '@preact/signals';
import { vi } from 'vitest';
import { installPageBridge } from '../../test/fakeBridge';
import { defaultCoachSection } from '../settings/defaults';
import type { JsonObject } from '../api/common';
import { pageCoachBackend } from './backend';
import { CopilotLoop, type LoopInputs } from './loop';
import { createTranscriptSource } from './transcript';
import type { CloudAiReport, Utterance } from './types';

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  answered: boolean;
}

/** Commands answered at once unless a test holds them. */
const IMMEDIATE: Record<string, unknown> = {
  ai_coach_cancel: true,
  ai_coach_cancel_decision: null,
  cloud_device_token: 'device-token',
  engine_status: { state: 'running', port: 4321 },
};

export function coachConfig(changes: JsonObject = {}): JsonObject {
  return { ...defaultCoachSection(), enabled: true, provider: 'openai', providers: { openai: { apiKey: 'sk' } }, ...changes };
}

export function createLoopHarness(initial: Partial<LoopInputs> = {}, answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const immediate = { ...IMMEDIATE, ...answers };
  const bridge = installPageBridge((message) => {
    const call = { id: message.id, cmd: message.cmd, args: (message.args ?? {}) as Record<string, unknown>, answered: false };
    calls.push(call);
    if (Object.prototype.hasOwnProperty.call(immediate, message.cmd)) {
      call.answered = true;
      return { ok: immediate[message.cmd] };
    }
    return undefined;
  });
  const inputs = signal<LoopInputs>({
    config: coachConfig(),
    systemDoc: '',
    active: true,
    activeProjectId: null,
    activeProjectName: null,
    consultationProjectId: null,
    consultation: false,
    capturePaused: false,
    decider: 'orv',
    cloudAiPaused: false,
    ...initial,
  });
  const transcript = createTranscriptSource();
  const reports: CloudAiReport[] = [];
  const frames: Array<() => void> = [];
  let hidden = false;
  let sequence = 0;
  const sessionMs = signal(0);
  const loop = new CopilotLoop({
    inputs: () => inputs.value,
    transcript,
    getSessionMs: () => sessionMs.value,
    onCloudAi: (report) => reports.push(report),
    backend: pageCoachBackend,
    environment: {
      requestFrame: (callback) => {
        frames.push(callback);
        return frames.length;
      },
      cancelFrame: () => {
        frames.length = 0;
      },
      isHidden: () => hidden,
      now: () => Date.now(),
      uuid: () => `run-${++sequence}`,
    },
  });

  const settle = async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  };

  function pendingCall(cmd: string): Call {
    const call = calls.find((entry) => entry.cmd === cmd && !entry.answered);
    if (!call) throw new Error(`no unanswered ${cmd}; calls: ${calls.map((entry) => entry.cmd).join(', ')}`);
    return call;
  }

  return {
    loop,
    inputs,
    transcript,
    reports,
    calls,
    sessionMs,
    bridge,
    commands: (cmd: string) => calls.filter((call) => call.cmd === cmd),
    setInputs(changes: Partial<LoopInputs>) {
      inputs.value = { ...inputs.value, ...changes };
    },
    setConfig(changes: JsonObject) {
      inputs.value = { ...inputs.value, config: { ...inputs.value.config, ...changes } };
    },
    say(text: string) {
      transcript.finalTranscript.value = text;
    },
    setUtterances(list: Utterance[]) {
      transcript.utterances.value = list;
    },
    setHidden(value: boolean) {
      hidden = value;
    },
    async start() {
      loop.start();
      await settle();
    },
    settle,
    async answer(cmd: string, value: unknown) {
      const call = pendingCall(cmd);
      call.answered = true;
      bridge.socket().receive({ id: call.id, ok: value });
      await settle();
    },
    async fail(cmd: string, error: unknown) {
      const call = pendingCall(cmd);
      call.answered = true;
      bridge.socket().receive({ id: call.id, err: error });
      await settle();
    },
    async event(name: string, payload: unknown) {
      bridge.socket().receive({ event: name, payload });
      await settle();
    },
    /** Runs the animation frames asked for so far. */
    frame() {
      const waiting = frames.splice(0);
      for (const callback of waiting) callback();
      return waiting.length;
    },
    async tick(ms: number) {
      await vi.advanceTimersByTimeAsync(ms);
      await settle();
    },
    dispose() {
      loop.dispose();
      bridge.restore();
    },
  };
}

export type LoopHarness = ReturnType<typeof createLoopHarness>;
