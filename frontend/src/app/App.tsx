import { useEffect, useState } from 'preact/hooks';
import { BackendApi } from '../lib/api/backend';
import { connectionState } from '../lib/bridge';
import { t } from '../lib/i18n';
import { ConnectionStatus } from './ConnectionStatus';

export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const connected = connectionState.value === 'connected';

  // Asked again after a reconnect when the first answer was lost with the old connection.
  useEffect(() => {
    if (!connected || version !== null) return;
    let current = true;
    BackendApi.getAppVersion().then(
      (value) => {
        if (current) setVersion(value);
      },
      (error: unknown) => console.warn('[app] get_app_version failed:', error),
    );
    return () => {
      current = false;
    };
  }, [connected, version]);

  return (
    <main class="first-screen">
      <h1 class="first-screen__title">{t('app.name')}</h1>
      <div class="first-screen__version" data-testid="app-version">
        {version !== null ? t('app.version', { version }) : ''}
      </div>
      <ConnectionStatus />
    </main>
  );
}
