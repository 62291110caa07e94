import { connectionState } from '../lib/bridge';
import { t } from '../lib/i18n';

export function ConnectionStatus() {
  const state = connectionState.value;
  return (
    <span class="bridge-state" data-testid="bridge-state" data-state={state} role="status">
      {t(`bridge.state.${state}`)}
    </span>
  );
}
