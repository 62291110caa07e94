// What the footer dock says about the capture, as plain functions.

import type { AudioMode } from '../../../lib/capture/modes';
import type { TranslationKey } from '../../../lib/i18n';

export function captionKey(paused: boolean, streaming: boolean, mode: AudioMode): TranslationKey {
  if (paused) return 'dock.caption.paused';
  if (streaming) return 'dock.caption.streaming';
  if (mode === 'none') return 'dock.caption.noLive';
  return 'dock.caption.audioOnly';
}

export const SOURCE_KEYS: Readonly<Record<AudioMode, TranslationKey>> = {
  both: 'dock.audio.both',
  microphone: 'dock.audio.microphone',
  system: 'dock.audio.system',
  none: 'dock.audio.none',
};

export const METER_KEYS: Readonly<Record<AudioMode, TranslationKey | null>> = {
  both: 'dock.meter.combined',
  microphone: 'dock.meter.mic',
  system: 'dock.meter.system',
  none: null,
};

/** The RMS of the analyser's time-domain bytes, centred on 128, clamped to 0..1. */
export function rmsLevel(bytes: Uint8Array): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (const byte of bytes) {
    const x = (byte - 128) / 128;
    sum += x * x;
  }
  return Math.min(1, Math.max(0, Math.sqrt(sum / bytes.length)));
}
