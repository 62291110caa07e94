// Audio capture.

export const en = {
  'ar.noSystemAudio': 'System audio is not available. Recording continues with the microphone only.',
  'ar.noMic': 'The microphone is not available. Recording continues with system audio only.',
  'ar.noSources': 'The recording has run out of audio sources.',
  'ar.selectedMicGone': 'The selected microphone is not available, using the default:',
  'ar.mixerFailed': 'Could not prepare the system audio mixer: {error}',
  'ar.systemFailed': 'System audio not available: {error}',
  'ar.captureStopped': 'Audio capture stopped: {error}. What was already recorded will be kept.',
  'ar.noAccess': 'Could not access the microphone or system audio. Check the permissions.',
  'ar.micDisconnected': 'The microphone was disconnected during the recording.',
  'ar.startFailed': 'Could not start the recording. {error}',
} satisfies Record<string, string>;
