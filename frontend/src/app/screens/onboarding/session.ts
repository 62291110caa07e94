// The main window's first-run setup: one test call tied to the recording
// controller. The copilot loop and the live captions tell it what they saw
// through `linkTestCall`; until they do, the test counts no cards and no words.

import { recordingController } from '../../../lib/stores/recording';
import { settingsStore } from '../../../lib/settings';
import { TestCall } from './testCall';

export interface TestCallLinks {
  cardCount(): number;
  triggerNow(): void;
  words(): number;
}

let links: TestCallLinks = { cardCount: () => 0, triggerNow: () => {}, words: () => 0 };

/** Connects the copilot loop's cards and trigger and the test transcript's words. */
export function linkTestCall(next: TestCallLinks): void {
  links = next;
}

export const onboardingTestCall = new TestCall({
  startRecording: () => recordingController.start(),
  discardRecording: () => recordingController.cancel({ quiet: true }),
  isRecording: () => recordingController.active.peek(),
  setStopOverride: (override) => recordingController.setStopOverride(override),
  tavrelOn: () => settingsStore.coach.peek().enabled === true,
  cardCount: () => links.cardCount(),
  triggerNow: () => links.triggerNow(),
  words: () => links.words(),
});

/** What the dock reads: no capture buttons while the test call runs. */
export const onboardingPhase = onboardingTestCall.phase;
