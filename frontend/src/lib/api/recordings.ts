// The library's recordings: listing, editing, importing, peaks and summaries.

import { callCommand } from '../bridge';
import { unit } from './common';
import type { ProviderConfig } from './copilot';

export interface Utterance {
  speaker?: number;
  start: number;
  end: number;
  text: string;
}

export interface MeetingSummary {
  content: string;
  createdAt: string;
  provider: string;
  model?: string;
}

export interface Recording {
  id: string;
  title: string;
  date: string;
  duration: number;
  filePath: string;
  transcription: string | null;
  utterances?: Utterance[];
  previewPeaks?: number[];
  size: number;
  meetingSummary?: MeetingSummary;
  folderId?: string;
}

export interface WaveformPeaks {
  mins: number[];
  maxs: number[];
  duration: number;
  sample_rate: number;
  channels: number;
}

export const RecordingsApi = {
  loadRecordings: () => callCommand<Recording[]>('load_recordings'),
  deleteRecording: (id: string) => unit(callCommand('delete_recording', { id })),
  renameRecording: (id: string, newTitle: string) => callCommand<Recording>('rename_recording', { id, newTitle }),
  updateRecordingTranscription: (id: string, transcription: string) =>
    callCommand<Recording>('update_recording_transcription', { id, transcription }),
  updateRecordingUtterances: (id: string, utterances: Utterance[]) =>
    callCommand<Recording>('update_recording_utterances', { id, utterances }),
  importAudioFile: (sourcePath: string, originalName?: string) =>
    callCommand<Recording>('import_audio_file', { sourcePath, originalName }),
  getWaveformPeaks: (filePath: string, buckets: number) =>
    callCommand<WaveformPeaks>('get_waveform_peaks', { filePath, buckets }),
  generateMeetingSummary: (
    recordingId: string,
    providerCfg: ProviderConfig,
    promptTemplate: string,
    timeoutMs?: number | null,
  ) =>
    callCommand<Recording>('generate_meeting_summary', {
      recordingId,
      providerCfg,
      promptTemplate,
      timeoutMs: timeoutMs ?? null,
    }),
};
