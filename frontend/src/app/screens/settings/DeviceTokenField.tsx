// The cloud account's device token in Settings › Transcription: written
// here, kept in the credential store, and never read back into the page.
// The field only says whether a token is stored, and whether the
// environment's token is the one in force.

import { useEffect, useState } from 'preact/hooks';
import { CloudApi, type DeviceTokenState } from '../../../lib/api/cloud';
import { deviceTokenChanged } from '../../../lib/credits';
import { errorDetailText } from '../../../lib/errors';
import { t } from '../../../lib/i18n';
import { Row } from '../../../ui/settingsControls';

export function DeviceTokenField() {
  const [state, setState] = useState<DeviceTokenState | null>(null);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [alive] = useState(() => ({ current: true }));

  const load = () =>
    CloudApi.getDeviceTokenState().then(
      (next) => alive.current && setState(next),
      (error: unknown) => alive.current && setMessage(t('cloud.token.unreadable', { error: errorDetailText(error) })),
    );

  useEffect(() => {
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const change = async (token: string | null) => {
    setBusy(true);
    setMessage(null);
    try {
      await CloudApi.setDeviceToken(token);
      if (!alive.current) return;
      setDraft('');
      deviceTokenChanged();
      await load();
    } catch (error) {
      if (alive.current) setMessage(t('cloud.token.error', { error: errorDetailText(error) }));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const save = () => {
    const token = draft.trim();
    if (token === '') return;
    if (/[\s\u0000-\u001f\u007f]/.test(token)) {
      setMessage(t('cloud.token.invalid'));
      return;
    }
    void change(token);
  };

  const stored = state?.stored === true;
  return (
    <div class="device-token" data-testid="device-token" data-state={state ? (stored ? 'stored' : 'none') : 'loading'}>
      <Row label={t('cloud.token.label')} hint={t('cloud.token.hint')} htmlFor="settings-device-token">
        <form
          class="device-token__form"
          onSubmit={(event) => {
            event.preventDefault();
            save();
          }}
        >
          <input
            id="settings-device-token"
            class="settings-input"
            type="password"
            autocomplete="off"
            spellcheck={false}
            placeholder={t(stored ? 'cloud.token.replacePlaceholder' : 'cloud.token.placeholder')}
            value={draft}
            disabled={busy}
            onInput={(event) => setDraft(event.currentTarget.value)}
          />
          <button type="submit" class="settings-button" disabled={busy || draft.trim() === ''}>
            {t('cloud.token.save')}
          </button>
          {stored && (
            <button type="button" class="settings-button" disabled={busy} onClick={() => void change(null)}>
              {t('cloud.token.remove')}
            </button>
          )}
        </form>
      </Row>
      {state && <p class="settings-row__hint">{t(stored ? 'cloud.token.stored' : 'cloud.token.none')}</p>}
      {state?.fromEnvironment && <p class="settings-row__hint">{t('cloud.token.environment')}</p>}
      {message && (
        <p class="settings-row__hint" role="alert">
          {message}
        </p>
      )}
    </div>
  );
}
