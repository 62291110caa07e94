import { render } from 'preact';
import { Root } from './app/router';
import { connectBridge, type DebugBridge } from './lib/bridge';
import { currentLocale, loadLocale, setLocale } from './lib/i18n';
import { settingsStore } from './lib/settings';
import { copilotStore } from './lib/stores/copilot';
import { startThemeSync } from './lib/theme';
import './styles/app.css';

connectBridge();
startThemeSync();

// Browser tests change the language and the settings the way the settings
// screens do, and stand in for the live captions; the hook exists only when
// the bridge's debug hook was asked for.
if (window.__sonvale) {
  Object.assign(window.__sonvale as DebugBridge & object, {
    setLocale,
    currentLocale,
    settings: settingsStore,
    copilot: copilotStore,
  });
}

// The first frame is drawn in the stored language; if its texts cannot be
// loaded the page shows the English ones.
loadLocale(currentLocale())
  .catch((error: unknown) => console.error('[i18n] could not load the texts of the stored language:', error))
  .then(() => {
    const root = document.getElementById('root');
    if (root) render(<Root />, root);
  });
