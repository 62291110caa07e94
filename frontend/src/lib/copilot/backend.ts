// The loop's back end in the page: the bridge's wrappers.

import { CloudApi, cloudErrorMessage, normalizeCloudError } from '../api/cloud';
import { CopilotApi } from '../api/copilot';
import { EngineApi } from '../api/engine';
import { buildProviderConfig } from '../settings/effective';
import type { CoachBackend } from './loop';

/** The device token for Sonvale Cloud; a failure reads as the cloud's own words. */
async function deviceToken(): Promise<string> {
  try {
    return await CloudApi.getDeviceToken();
  } catch (error) {
    throw new Error(cloudErrorMessage(normalizeCloudError(error)));
  }
}

export const pageCoachBackend: CoachBackend = {
  decide: (input) => CopilotApi.aiCoachDecide(input),
  cancelDecision: (runId) => CopilotApi.aiCoachCancelDecision(runId),
  suggest: (args) =>
    CopilotApi.aiCoachSuggest(
      args.runId,
      args.providerCfg,
      args.systemDoc,
      args.transcript,
      args.projectId,
      args.responseMode,
      args.timeoutMs,
    ),
  elaborate: (input) => CopilotApi.aiCoachElaborate(input),
  cancel: (runId) => CopilotApi.aiCoachCancel(runId),
  providerConfig: (config) =>
    buildProviderConfig(config, {
      engineStatus: () => EngineApi.engineStatus(),
      engineStart: () => EngineApi.engineStart(),
      deviceToken,
    }),
  subscribeDelta: (callback) => CopilotApi.subscribeCoach(callback),
  subscribeProgress: (callback) => CopilotApi.subscribeCoachProgress(callback),
  subscribeLog: (callback) => CopilotApi.subscribeCoachLog(callback),
};
