import { describe, expect, it } from 'vitest';
import { t } from './i18n';

describe('t', () => {
  it.each([
    ['cloud.error.noCredits', undefined, "You're out of cloud credits."],
    ['cloud.error.partial', { error: 'X.' }, 'Transcription stopped part-way: X. The text received so far was saved.'],
    ['app.version', { version: '0.9.0' }, 'Version 0.9.0'],
    ['app.version', {}, 'Version {version}'],
    ['no.such.key', undefined, 'no.such.key'],
  ])('%s with %j gives %j', (key, params, text) => {
    expect(t(key, params)).toBe(text);
  });

  it('does not expand placeholders inside a substituted value', () => {
    expect(t('app.version', { version: '{version}' })).toBe('Version {version}');
  });
});
