import { windowLabelForHash } from '../lib/bridge';

export function isWidgetRoute(hash: string): boolean {
  return windowLabelForHash(hash) === 'widget';
}
