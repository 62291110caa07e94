// The smaller sections of the settings window: meeting summary, titles,
// recording, appearance and shortcuts. Each writes through the settings store,
// which completes the section from its defaults and saves the whole document.

import { useState } from 'preact/hooks';
import { isLocale, locale, t } from '../../../lib/i18n';
import {
  asObject,
  DEFAULT_SUMMARY_TEMPLATE,
  type SettingsDocument,
  type SettingsStore,
} from '../../../lib/settings';
import { useTheme } from '../../../lib/theme';
import { pageModifierLabel } from '../../../ui/keys';
import { CommitField, Row, SectionHeader, Switch } from '../../../ui/settingsControls';
import { useDraft } from '../../../ui/useDraft';

/** What the sections need of the settings store. */
export type SettingsEditor = Pick<SettingsStore, 'updateSection' | 'chooseLocale'>;

export interface SectionProps {
  document: SettingsDocument;
  settings: SettingsEditor;
}

function section(document: SettingsDocument, name: string) {
  return asObject(document[name]) ?? {};
}

export function SummarySection({ document, settings }: SectionProps) {
  const stored = section(document, 'meetingSummary');
  const template =
    typeof stored.executivePromptTemplate === 'string' ? stored.executivePromptTemplate : DEFAULT_SUMMARY_TEMPLATE;
  const [draft, setDraft] = useDraft(template);
  const write = (text: string) => settings.updateSection('meetingSummary', { executivePromptTemplate: text });
  return (
    <div class="settings-section" data-testid="settings-summary">
      <SectionHeader title={t('set.sum.title')} description={t('set.sum.desc')} />
      <Row label={t('set.sum.ask')} hint={t('set.sum.askHint')}>
        <Switch
          value={stored.enabledPromptOnStop !== false}
          label={t('set.sum.askAria')}
          onChange={(value) => settings.updateSection('meetingSummary', { enabledPromptOnStop: value })}
        />
      </Row>
      <Row label={t('set.sum.template')} hint={t('set.sum.templateHint')} htmlFor="settings-summary-template" wide>
        <textarea
          id="settings-summary-template"
          class="settings-textarea"
          rows={14}
          spellcheck={false}
          value={draft}
          onInput={(event) => setDraft(event.currentTarget.value)}
          // Written when the field is left: a save per keystroke sends the whole document each time.
          onChange={(event) => {
            if (event.currentTarget.value !== template) write(event.currentTarget.value);
          }}
        />
        <button
          type="button"
          class="settings-button"
          onClick={() => {
            setDraft(DEFAULT_SUMMARY_TEMPLATE);
            write(DEFAULT_SUMMARY_TEMPLATE);
          }}
        >
          {t('set.sum.reset')}
        </button>
      </Row>
    </div>
  );
}

export function NamingSection({ document, settings }: SectionProps) {
  return (
    <div class="settings-section" data-testid="settings-naming">
      <SectionHeader title={t('set.nm.title')} description={t('set.nm.desc')} />
      <Row label={t('set.nm.auto')} hint={t('set.nm.autoHint')}>
        <Switch
          value={section(document, 'naming').auto !== false}
          label={t('set.nm.autoAria')}
          onChange={(value) => settings.updateSection('naming', { auto: value })}
        />
      </Row>
      <Row label={t('fd.autoSetting')} hint={t('fd.autoSettingHint')}>
        <Switch
          value={section(document, 'folders').autoApplySuggestion === true}
          label={t('fd.autoSettingAria')}
          onChange={(value) => settings.updateSection('folders', { autoApplySuggestion: value })}
        />
      </Row>
    </div>
  );
}

/** Local-storage key of the chosen microphone; absent means the system default. */
export const MIC_STORAGE_KEY = 'sonvale.micDeviceId';

export interface Microphone {
  deviceId: string;
  label: string;
}

/** The audio inputs; an enumeration that fails or is not offered gives none. */
export async function listMicrophones(): Promise<Microphone[]> {
  try {
    const devices = (await navigator.mediaDevices?.enumerateDevices?.()) ?? [];
    return devices
      .filter((device) => device.kind === 'audioinput')
      .map((device) => ({ deviceId: device.deviceId, label: device.label }));
  } catch (error) {
    console.warn('[settings] could not list the microphones:', error);
    return [];
  }
}

function storedMicrophone(): string {
  try {
    return window.localStorage.getItem(MIC_STORAGE_KEY) ?? '';
  } catch {
    return '';
  }
}

function storeMicrophone(deviceId: string): void {
  try {
    if (deviceId === '') window.localStorage.removeItem(MIC_STORAGE_KEY);
    else window.localStorage.setItem(MIC_STORAGE_KEY, deviceId);
  } catch {
    // The next recording uses the system default.
  }
}

export function RecordingSection({ document, settings, microphones }: SectionProps & { microphones: Microphone[] }) {
  const stored = section(document, 'recording');
  const [mic, setMic] = useState(storedMicrophone);
  const webhookOn = stored.webhookEnabled === true;
  return (
    <div class="settings-section" data-testid="settings-recording">
      <SectionHeader title={t('set.rec.title')} description={t('set.rec.desc')} />
      <Row label={t('set.rec.mic')} hint={t('set.rec.micHint')}>
        <select
          class="settings-select"
          aria-label={t('set.rec.micAria')}
          value={mic}
          onChange={(event) => {
            const value = event.currentTarget.value;
            setMic(value);
            storeMicrophone(value);
          }}
        >
          <option value="">{t('set.rec.micAuto')}</option>
          {microphones.map((device, index) => (
            <option key={device.deviceId} value={device.deviceId}>
              {device.label || t('set.micFallback', { n: index + 1 })}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t('set.rec.save')} hint={t('set.rec.saveHint')}>
        <Switch
          value={stored.saveRecording !== false}
          label={t('set.rec.saveAria')}
          onChange={(value) => settings.updateSection('recording', { saveRecording: value })}
        />
      </Row>
      <Row label={t('set.rec.autoTranscribe')} hint={t('set.rec.autoTranscribeHint')}>
        <Switch
          value={stored.autoTranscribe !== false}
          label={t('set.rec.autoTranscribe')}
          onChange={(value) => settings.updateSection('recording', { autoTranscribe: value })}
        />
      </Row>
      <Row label={t('set.rec.webhook')} hint={t('set.rec.webhookHint')}>
        <Switch
          value={webhookOn}
          label={t('set.rec.webhookAria')}
          onChange={(value) => settings.updateSection('recording', { webhookEnabled: value })}
        />
      </Row>
      {webhookOn && (
        <Row label={t('set.rec.webhookUrl')} hint={t('set.rec.webhookUrlHint')} htmlFor="settings-webhook-url">
          <CommitField
            id="settings-webhook-url"
            type="url"
            placeholder="https://…"
            value={typeof stored.webhookUrl === 'string' ? stored.webhookUrl : ''}
            onCommit={(webhookUrl) => settings.updateSection('recording', { webhookUrl })}
          />
        </Row>
      )}
    </div>
  );
}

export function AppearanceSection(props: { settings: SettingsEditor; onRunSetup?: () => void; captureBusy: boolean }) {
  const { theme, setTheme } = useTheme();
  return (
    <div class="settings-section" data-testid="settings-appearance">
      <SectionHeader title={t('set.ap.title')} description={t('set.ap.desc')} />
      <Row label={t('set.ap.theme')} hint={t('set.ap.themeHint')}>
        <div class="settings-choice" role="group" aria-label={t('set.ap.theme')}>
          {(['dark', 'light'] as const).map((value) => (
            <button
              key={value}
              type="button"
              class="settings-button"
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
            >
              {t(value === 'dark' ? 'set.ap.dark' : 'set.ap.light')}
            </button>
          ))}
        </div>
      </Row>
      <Row label={t('set.ap.language')} hint={t('set.ap.languageHint')} htmlFor="settings-language">
        <select
          id="settings-language"
          class="settings-select"
          value={locale.value}
          onChange={(event) => {
            const value = event.currentTarget.value;
            if (isLocale(value)) props.settings.chooseLocale(value);
          }}
        >
          <option value="en">{t('locale.en')}</option>
          <option value="es">{t('locale.es')}</option>
        </select>
      </Row>
      {props.onRunSetup && (
        <Row label={t('ob.runAgain')} hint={t('ob.runAgainHint')}>
          <button type="button" class="settings-button" disabled={props.captureBusy} onClick={props.onRunSetup}>
            {t('ob.runAgain')}
          </button>
        </Row>
      )}
    </div>
  );
}

export function ShortcutsSection() {
  const mod = pageModifierLabel();
  const rows: Array<[Parameters<typeof t>[0], string[]]> = [
    ['set.hk.record', [mod, 'Shift', 'R']],
    ['set.hk.widget', [mod, 'Shift', 'W']],
    ['set.hk.palette', [mod, 'K']],
    ['set.hk.close', ['Esc']],
  ];
  return (
    <div class="settings-section" data-testid="settings-hotkeys">
      <SectionHeader title={t('set.hk.title')} description={t('set.hk.desc')} />
      {rows.map(([label, keys]) => (
        <Row key={label} label={t(label)}>
          <span class="kbd-chip">
            {keys.map((key) => (
              <kbd key={key}>{key}</kbd>
            ))}
          </span>
        </Row>
      ))}
    </div>
  );
}
