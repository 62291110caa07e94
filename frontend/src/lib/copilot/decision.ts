// How a decision answer turns into "act now" or "keep listening".

import type { TranslationKey } from '../i18n';
import { effectiveActionThreshold } from '../settings/effective';
import type { DecisionAction } from './types';

export interface DecisionOutcome {
  acting: boolean;
  /** What a suggestion would be for: research when research beats suggest. */
  kind: 'suggest' | 'research';
  /** The chance of acting, 1 − P(wait); NaN when the answer has no wait probability. */
  probability: number;
  threshold: number;
  /** The activity entry's text. */
  message: TranslationKey;
  /** What the entry records: the kind when acting, else the answer's action. */
  decision: DecisionAction;
}

function probabilityOf(probabilities: Record<string, unknown> | null, key: string): number {
  const value = probabilities?.[key];
  return typeof value === 'number' ? value : Number.NaN;
}

function isAction(value: unknown): value is DecisionAction {
  return value === 'wait' || value === 'suggest' || value === 'research';
}

export function evaluateDecision(answer: Record<string, unknown>, minActionProbability: unknown): DecisionOutcome {
  const probabilities =
    typeof answer.probabilities === 'object' && answer.probabilities !== null
      ? (answer.probabilities as Record<string, unknown>)
      : null;
  const probability = 1 - probabilityOf(probabilities, 'wait');
  const threshold = effectiveActionThreshold(minActionProbability);
  const acting = Number.isFinite(probability) && probability >= threshold;
  const action: DecisionAction = isAction(answer.action) ? answer.action : 'wait';
  let kind: 'suggest' | 'research';
  if (action === 'wait') {
    const counted = (key: string) => {
      const value = probabilityOf(probabilities, key);
      return Number.isFinite(value) ? value : 0;
    };
    kind = counted('research') > counted('suggest') ? 'research' : 'suggest';
  } else {
    kind = action;
  }
  const message: TranslationKey = acting
    ? kind === 'research'
      ? 'ch.dec.research'
      : 'ch.dec.suggest'
    : action === 'wait'
      ? 'ch.dec.wait'
      : 'ch.dec.belowThreshold';
  return { acting, kind, probability, threshold, message, decision: acting ? kind : action };
}
