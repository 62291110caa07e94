import { t } from '../../../lib/i18n';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import './widget.css';

export function WidgetPage() {
  return (
    <div class="widget" data-testid="widget-root">
      <span class="widget__title">{t('widget.title')}</span>
      <ConnectionStatus />
    </div>
  );
}
