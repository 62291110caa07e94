// Settings › Tavrel: when it helps, which model writes the answers, what it
// knows, and the advanced timing. Shown values are the effective ones; a
// value outside a slider's range is shown clamped and nothing is written
// until the user moves the slider.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api';
import { CloudApi } from '../../../lib/api/cloud';
import { CopilotApi } from '../../../lib/api/copilot';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { formatCredits } from '../../../lib/credits/format';
import { errorText } from '../../../lib/errors';
import { t } from '../../../lib/i18n';
import {
  asObject,
  buildProviderConfig,
  coachSection,
  DEEPSEEK_MODELS,
  DEFAULT_DECISION_MODEL,
  effectiveActionThreshold,
  effectiveCoachProvider,
  effectiveDecider,
  providerRow,
  PROVIDERS,
  type ProviderId,
  withCoachChange,
  type SettingsDocument,
} from '../../../lib/settings';
import { CommitField, Row, SectionHeader, Switch } from '../../../ui/settingsControls';

/** The order the service select offers them. */
const PROVIDER_ORDER: readonly ProviderId[] = [
  'sonvale-cloud',
  'local',
  'ollama',
  'openai',
  'anthropic',
  'gemini',
  'mistral',
  'deepseek',
  'minimax',
  'openai-compat',
];

/** A change of the detector's keys merges into the stored `orv` object. */
export function withOrvChange(document: SettingsDocument, changes: JsonObject): SettingsDocument {
  const orv = asObject(coachSection(document).orv) ?? {};
  return withCoachChange(document, { orv: { ...orv, ...changes } });
}

/** A change of one service's fields merges into its entry of `providers`, keeping the others. */
export function withProviderFieldChange(
  document: SettingsDocument,
  provider: ProviderId,
  changes: JsonObject,
): SettingsDocument {
  const providers = asObject(coachSection(document).providers) ?? {};
  const entry = asObject(providers[provider]) ?? {};
  return withCoachChange(document, { providers: { ...providers, [provider]: { ...entry, ...changes } } });
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const number = (value: unknown, fallback: number) =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;

/** The values the sliders show for a stored section. */
export function shownCoachValues(section: JsonObject) {
  return {
    threshold: Math.round(effectiveActionThreshold(asObject(section.orv)?.minActionProbability) * 100),
    interval: clamp(Math.round(number(section.minIntervalMs, 4000) / 1000), 4, 20),
    temperature: clamp(number(section.temperature, 0.35), 0, 1),
    timeout: clamp(Math.round(number(section.timeoutMs, 30000) / 1000), 5, 60),
  };
}

type TestState = { phase: 'idle' | 'testing' } | { phase: 'ok'; text: string } | { phase: 'error'; text: string };

export interface CoachSectionProps {
  document: SettingsDocument;
  onChange: (document: SettingsDocument) => void;
  credits?: CreditsView | undefined;
  /** The built-in engine's panel, for provider "local". */
  renderEnginePanel?: ((selectedModel: string | undefined, chooseModel: (model: string) => void) => ComponentChildren) | undefined;
  /** Where the test gets the cloud's device token (the back end's, by default). */
  deviceToken?: () => Promise<string>;
  testConnection?: typeof CopilotApi.aiCoachTestConnection;
}

export function CoachSection(props: CoachSectionProps) {
  const { document, onChange } = props;
  const section = coachSection(document);
  const provider = effectiveCoachProvider(section);
  const row = providerRow(provider)!;
  const decider = effectiveDecider(section);
  const orv = asObject(section.orv) ?? {};
  const entry = asObject(asObject(section.providers)?.[provider]) ?? {};
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const shown = shownCoachValues(section);
  const [test, setTest] = useState<TestState>({ phase: 'idle' });

  const change = (changes: JsonObject) => onChange(withCoachChange(document, changes));
  const changeOrv = (changes: JsonObject) => onChange(withOrvChange(document, changes));
  const changeProvider = (changes: JsonObject) => onChange(withProviderFieldChange(document, provider, changes));

  const runTest = async () => {
    setTest({ phase: 'testing' });
    try {
      const config = await buildProviderConfig(
        { ...section, provider },
        {
          deviceToken: props.deviceToken ?? (() => CloudApi.getDeviceToken()),
          engineStatus: () => Promise.reject(new Error('the built-in engine is not tested here')),
          engineStart: () => Promise.reject(new Error('the built-in engine is not tested here')),
        },
      );
      const reply = await (props.testConnection ?? CopilotApi.aiCoachTestConnection)(config);
      setTest({ phase: 'ok', text: typeof reply === 'string' ? reply : '' });
    } catch (error) {
      setTest({ phase: 'error', text: describeFailure(error) });
    }
  };

  const providerHint = [t(row.hintKey)];
  if (provider === 'sonvale-cloud' && props.credits) {
    if (props.credits.paused) providerHint.push(t('cloud.paused'));
    if (props.credits.credits) {
      providerHint.push(
        t('set.co.cloudCredits', { amount: formatCredits(props.credits.credits.balance_credits) }),
      );
    }
  }

  return (
    <div class="settings-section" data-testid="settings-coach">
      <SectionHeader title={t('set.co.title')} description={t('set.co.desc')} />
      <Row label={t('set.co.enable')} hint={t('set.co.enableHint')}>
        <Switch value={section.enabled === true} label={t('set.co.enable')} onChange={(enabled) => change({ enabled })} />
      </Row>
      <ol class="settings-steps">
        <li>{t('ob.wh.how1')}</li>
        <li>{t('ob.wh.how2')}</li>
        <li>{t('ob.wh.how3')}</li>
      </ol>

      <Group title={t('set.co.grp.when')} hint={t('set.co.grp.whenHint')} />
      <Row label={t('set.co.auto')} hint={t('set.co.autoHint')}>
        <Switch
          value={section.automatic !== false}
          label={t('set.co.auto')}
          onChange={(automatic) => change({ automatic })}
        />
      </Row>
      <Row label={t('set.co.threshold')} hint={t('set.co.thresholdHint')} htmlFor="coach-threshold">
        <input
          id="coach-threshold"
          type="range"
          min={40}
          max={95}
          step={5}
          value={shown.threshold}
          onInput={(event) => changeOrv({ minActionProbability: Number(event.currentTarget.value) / 100 })}
        />
        <span class="settings-row__value">{shown.threshold} %</span>
      </Row>
      <Row label={t('set.co.decider')} hint={t('set.co.deciderHint')} htmlFor="coach-decider">
        <select
          id="coach-decider"
          class="settings-select"
          value={decider}
          onChange={(event) => change({ decider: event.currentTarget.value })}
        >
          <option value="orv">{t('set.co.deciderOrv')}</option>
          <option value="sonvale-cloud">{t('set.co.deciderCloud')}</option>
        </select>
      </Row>
      {decider === 'orv' && (
        <>
          <Row label={t('set.co.tsKey')} hint={t('set.co.tsKeyHint')} htmlFor="coach-orv-key">
            <CommitField
            secret
              id="coach-orv-key"
              value={text(orv.apiKey)}
              placeholder={t('set.co.tsKeyPlaceholder')}
              onCommit={(apiKey) => changeOrv({ apiKey })}
            />
          </Row>
          <Row label={t('set.co.decisionModel')} hint={t('set.co.decisionModelHint')} htmlFor="coach-orv-model">
            <select
              id="coach-orv-model"
              class="settings-select"
              value={text(orv.model) || DEFAULT_DECISION_MODEL}
              onChange={(event) => changeOrv({ model: event.currentTarget.value })}
            >
              <option value="orv-1.13.0">{t('set.co.orvStable')}</option>
              <option value="orv-1.14.0">{t('set.co.orvPreview')}</option>
            </select>
          </Row>
        </>
      )}

      <Group title={t('set.co.grp.model')} hint={t('set.co.grp.modelHint')} />
      <Row label={t('set.co.provider')} hint={providerHint.join(' ')} htmlFor="coach-provider">
        <select
          id="coach-provider"
          class="settings-select"
          value={provider}
          onChange={(event) => change({ provider: event.currentTarget.value, providerExplicit: true })}
        >
          {PROVIDER_ORDER.map((id) => {
            const option = PROVIDERS.find((candidate) => candidate.id === id)!;
            return (
              <option key={id} value={id}>
                {option.labelKey ? t(option.labelKey) : option.label}
              </option>
            );
          })}
        </select>
      </Row>
      {provider === 'local' &&
        props.renderEnginePanel?.(text(entry.model) || undefined, (model) => changeProvider({ model }))}
      {(provider === 'ollama' || provider === 'openai-compat') && (
        <Row
          label={t('set.co.baseUrl')}
          hint={row.defaultUrl ? t('set.co.defaultIs', { value: row.defaultUrl }) : t('set.co.urlExample')}
          htmlFor="coach-url"
        >
          <CommitField
            id="coach-url"
            value={text(entry.url)}
            placeholder={row.defaultUrl ?? 'https://…'}
            onCommit={(url) => changeProvider({ url })}
          />
        </Row>
      )}
      {row.needsKey && (
        <Row label={t('set.co.apiKey')} hint={t('set.co.apiKeyHint')} htmlFor="coach-api-key">
          <CommitField
            secret
            id="coach-api-key"
            value={text(entry.apiKey)}
            placeholder="sk-…, sk-ant-…, etc."
            onCommit={(apiKey) => changeProvider({ apiKey })}
          />
        </Row>
      )}
      {provider !== 'local' && provider !== 'sonvale-cloud' && (
        provider === 'deepseek' ? (
          <Row label={t('set.co.model')} hint={t('set.co.modelPick')} htmlFor="coach-model">
            <select
              id="coach-model"
              class="settings-select"
              value={text(entry.model) || row.defaultModel || DEEPSEEK_MODELS[0]!.id}
              onChange={(event) => changeProvider({ model: event.currentTarget.value })}
            >
              {DEEPSEEK_MODELS.map((model) => (
                <option key={model.id} value={model.id}>
                  {model.label}
                </option>
              ))}
            </select>
          </Row>
        ) : (
          <Row
            label={t('set.co.model')}
            hint={row.defaultModel ? t('set.co.defaultIs', { value: row.defaultModel }) : t('set.co.modelExact')}
            htmlFor="coach-model"
          >
            <CommitField
              id="coach-model"
              value={text(entry.model)}
              placeholder={row.defaultModel ?? ''}
              onCommit={(model) => changeProvider({ model })}
            />
          </Row>
        )
      )}
      {provider !== 'local' && (
        <Row label={t('set.co.test')} hint={t('set.co.testHint')}>
          <button
            type="button"
            class="settings-button"
            disabled={test.phase === 'testing'}
            onClick={() => void runTest()}
          >
            {t(test.phase === 'testing' ? 'set.co.testing' : 'set.co.testBtn')}
          </button>
          {test.phase === 'ok' && (
            <span class="settings-test settings-test--ok" data-testid="coach-test-result">
              ✓ OK
            </span>
          )}
          {test.phase === 'error' && (
            <span class="settings-test settings-test--error" title={test.text} data-testid="coach-test-result">
              {`✕ ${test.text.slice(0, 40)}`}
            </span>
          )}
        </Row>
      )}
      <Row label={t('set.co.mode')} hint={t('set.co.modeHint')} htmlFor="coach-mode">
        <select
          id="coach-mode"
          class="settings-select"
          value={section.responseMode === 'elaborated' ? 'elaborated' : 'bullets'}
          onChange={(event) => change({ responseMode: event.currentTarget.value })}
        >
          <option value="bullets">{t('set.co.bullets')}</option>
          <option value="elaborated">{t('set.co.elaborated')}</option>
        </select>
      </Row>

      <Group title={t('set.co.grp.wiki')} hint={t('set.co.grp.wikiHint')} />
      <Row label={t('set.co.useRag')} hint={t('set.co.useRagHint')}>
        <Switch
          value={section.ragEnabled !== false}
          label={t('set.co.useRag')}
          onChange={(ragEnabled) => change({ ragEnabled })}
        />
      </Row>

      <details class="settings-advanced">
        <summary>{t('set.co.grp.advanced')}</summary>
        <Row label={t('set.co.interval')} hint={t('set.co.intervalHint')} htmlFor="coach-interval">
          <input
            id="coach-interval"
            type="range"
            min={4}
            max={20}
            step={1}
            value={shown.interval}
            onInput={(event) => change({ minIntervalMs: Number(event.currentTarget.value) * 1000 })}
          />
          <span class="settings-row__value">{shown.interval}</span>
        </Row>
        <Row label={t('set.co.window')} hint={t('set.co.windowHint')} htmlFor="coach-window">
          <select
            id="coach-window"
            class="settings-select"
            value={String(number(section.windowSec, 90))}
            onChange={(event) => change({ windowSec: Number(event.currentTarget.value) })}
          >
            <option value="30">30 s</option>
            <option value="90">90 s</option>
            <option value="180">{t('set.co.min3')}</option>
            <option value="600">{t('set.co.min10')}</option>
          </select>
        </Row>
        <Row label={t('set.co.temperature')} hint={t('set.co.temperatureHint')} htmlFor="coach-temperature">
          <input
            id="coach-temperature"
            type="range"
            min={0}
            max={1}
            step={0.05}
            value={shown.temperature}
            onInput={(event) => change({ temperature: Number(event.currentTarget.value) })}
          />
          <span class="settings-row__value">{shown.temperature.toFixed(2)}</span>
        </Row>
        <Row label={`${t('set.co.timeout')} ${shown.timeout} s`} hint={t('set.co.timeoutHint')} htmlFor="coach-timeout">
          <input
            id="coach-timeout"
            type="range"
            min={5}
            max={60}
            step={1}
            value={shown.timeout}
            onInput={(event) => change({ timeoutMs: Number(event.currentTarget.value) * 1000 })}
          />
        </Row>
      </details>
    </div>
  );
}

function Group({ title, hint }: { title: string; hint: string }) {
  return (
    <div class="settings-group">
      <h4>{title}</h4>
      <p class="settings-row__hint">{hint}</p>
    </div>
  );
}

/** The text of a failed test: the back end's error text, or the cloud error's message. */
function describeFailure(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'kind' in error && !(error instanceof Error)) {
    const detail = (error as { detail?: unknown }).detail;
    return typeof detail === 'string' ? detail : String((error as { kind: unknown }).kind);
  }
  return errorText(error);
}
