// The main window's settings document.
//
// Guarantees:
// - The document is read once at start (and again on `refresh`), merged one
//   level deep over the page's defaults. Until a read has succeeded nothing is
//   ever saved: a file that could not be read must not be replaced by defaults.
//   Changes made meanwhile stay in memory; a later successful read wins over
//   them for the sections the file holds.
// - Every change replaces the whole document in memory at once and saves it
//   whole. Saves are serialised: one is on the wire at a time, and when it
//   ends only the newest waiting document goes out, so the file always ends
//   up with the latest change.
// - A failed save is logged and not retried; the next change saves everything.
// - Screens that edit a secret or a long text write it on the field's change
//   (leaving the field), not on every keystroke.

import { computed, signal, type ReadonlySignal } from '@preact/signals';
import type { JsonValue } from '../bridge';
import { ConfigApi } from '../api/config';
import { setLocale, type Locale } from '../i18n';
import { defaultSettings } from './defaults';
import {
  effectiveCoach,
  effectiveTranscription,
  mergeOneLevel,
  saveRecordingEnabled,
  webhookConfigured,
  withLocaleChoice,
  withSectionChange,
  type EffectiveCoach,
  type EffectiveTranscription,
  type SettingsDocument,
} from './effective';

export interface SettingsBackend {
  loadConfig(): Promise<unknown>;
  saveConfig(document: SettingsDocument): Promise<unknown>;
  loadTranscriptionConfig(): Promise<unknown>;
  deepgramApiKey(): Promise<string>;
}

export class SettingsStore {
  private readonly document = signal<SettingsDocument>(defaultSettings());
  private readonly loadingState = signal(true);
  private readonly failedState = signal(false);
  private readonly transcriptionDocument = signal<JsonValue | undefined>(undefined);
  private readonly storedDeepgramKey = signal<string | null>(null);

  readonly config: ReadonlySignal<SettingsDocument> = this.document;
  /** True until the first read has finished, successfully or not. */
  readonly loading: ReadonlySignal<boolean> = this.loadingState;
  /** True when the last read failed. */
  readonly loadFailed: ReadonlySignal<boolean> = this.failedState;
  readonly saveRecordingEnabled = computed(() => saveRecordingEnabled(this.document.value));
  readonly webhookConfigured = computed(() => webhookConfigured(this.document.value));
  readonly transcription: ReadonlySignal<EffectiveTranscription> = computed(() =>
    effectiveTranscription(this.document.value, this.transcriptionDocument.value, this.storedDeepgramKey.value),
  );
  readonly coach: ReadonlySignal<EffectiveCoach> = computed(() => effectiveCoach(this.document.value));

  private started: Promise<void> | null = null;
  private readSucceeded = false;
  private loadSequence = 0;
  private revision = 0;
  private waiting: SettingsDocument | null = null;
  private draining: Promise<void> | null = null;
  private warnedUnsaved = false;

  constructor(private readonly backend: SettingsBackend) {}

  /** The reads of the main window's start; later calls return the same promise. */
  start(): Promise<void> {
    if (!this.started) {
      const extras = Promise.all([
        this.backend.loadTranscriptionConfig().then(
          (value) => {
            this.transcriptionDocument.value = value as JsonValue;
          },
          (error: unknown) => console.warn('[settings] get_transcription_config failed:', error),
        ),
        this.backend.deepgramApiKey().then(
          (key) => {
            this.storedDeepgramKey.value = typeof key === 'string' ? key : null;
          },
          () => {
            // No stored key: the key in effect is then the empty text.
          },
        ),
      ]);
      this.started = Promise.all([this.refresh(), extras]).then(() => undefined);
    }
    return this.started;
  }

  /** Reads the document again; only the newest of overlapping reads counts. */
  async refresh(): Promise<void> {
    const sequence = ++this.loadSequence;
    const revisionAtStart = this.revision;
    let loaded: unknown;
    let failed = false;
    try {
      loaded = await this.backend.loadConfig();
    } catch (error) {
      failed = true;
      console.error('Failed to load config', error);
    }
    if (sequence !== this.loadSequence) return;
    if (failed) {
      this.failedState.value = true;
    } else {
      // A change made after this read began is newer than the file, unless
      // nothing had been read before: then it was built on defaults.
      if (!this.readSucceeded || this.revision === revisionAtStart) {
        this.document.value = mergeOneLevel(this.document.peek(), loaded as JsonValue);
      }
      this.readSucceeded = true;
      this.failedState.value = false;
    }
    this.loadingState.value = false;
  }

  /** Replaces the whole document and saves it whole. */
  updateConfig(next: SettingsDocument): void {
    this.revision += 1;
    this.document.value = next;
    if (!this.readSucceeded) {
      if (!this.warnedUnsaved) {
        this.warnedUnsaved = true;
        console.warn('[settings] change kept in memory only: the settings file has not been read');
      }
      return;
    }
    this.waiting = next;
    if (!this.draining) this.draining = this.drain();
  }

  /** Changes some keys of one section (completed from its defaults where the page has them). */
  updateSection(section: string, changes: SettingsDocument): void {
    this.updateConfig(withSectionChange(this.document.peek(), section, changes));
  }

  setSaveRecordingEnabled(enabled: boolean): void {
    this.updateSection('recording', { saveRecording: enabled });
  }

  /** The user's choice of interface language: applied at once and kept in the document. */
  chooseLocale(language: Locale): void {
    void setLocale(language);
    this.updateConfig(withLocaleChoice(this.document.peek(), language));
  }

  /** Resolves once every change made so far has been handed to the back end. */
  async settled(): Promise<void> {
    while (this.draining) await this.draining;
  }

  private async drain(): Promise<void> {
    while (this.waiting) {
      const next = this.waiting;
      this.waiting = null;
      try {
        await this.backend.saveConfig(next);
      } catch (error) {
        console.error('Failed to save config', error);
      }
    }
    this.draining = null;
  }
}

/** The store of the main window (the widget never loads the settings). */
export const settingsStore = new SettingsStore({
  loadConfig: () => ConfigApi.loadAppConfiguration(),
  saveConfig: (document) => ConfigApi.saveAppConfiguration(document),
  loadTranscriptionConfig: () => ConfigApi.loadTranscriptionConfig(),
  deepgramApiKey: () => ConfigApi.getDeepgramApiKey(),
});
