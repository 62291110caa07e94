// What the main window publishes for the widget, which only mirrors it.

import { callCommand } from '../bridge';
import { unit } from './common';

export interface RecordingMirror {
  isRecording: boolean;
  isPaused: boolean;
  duration: number;
}

export interface CoachSuggestionMirror {
  id: string;
  text: string;
  createdAt: number;
  status: string;
}

export const MirrorApi = {
  broadcastRecordingState: (state: RecordingMirror) => unit(callCommand('broadcast_recording_state', { state })),
  broadcastCoachSuggestions: (suggestions: CoachSuggestionMirror[]) =>
    unit(callCommand('broadcast_coach_suggestions', { suggestions })),
  getRecordingState: () => callCommand<RecordingMirror | null>('get_recording_state'),
  getCoachSuggestions: () => callCommand<CoachSuggestionMirror[]>('get_coach_suggestions'),
};
