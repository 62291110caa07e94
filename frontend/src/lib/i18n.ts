// English texts for the keys the page uses so far. The full localisation
// (Spanish, locale switching) replaces this table but keeps `t(key, params?)`.

const en: Readonly<Record<string, string>> = {
  'app.name': 'Sonvale',
  'app.version': 'Version {version}',
  'bridge.state.connecting': 'Connecting…',
  'bridge.state.connected': 'Connected',
  'bridge.state.disconnected': 'Disconnected',
  'widget.title': 'Sonvale widget',

  'cloud.error.unauthorized':
    'Your Sonvale account could not be verified. Check your account in Settings.',
  'cloud.error.noCredits': "You're out of cloud credits.",
  'cloud.error.tooManyStreams': 'Cloud transcription is already running on another device.',
  'cloud.error.network': 'Could not reach Sonvale Cloud. Check your connection.',
  'cloud.error.server': 'Sonvale Cloud had a problem. Try again in a moment.',
  'cloud.error.failed': 'Cloud transcription failed, try again.',
  'cloud.error.local': 'This audio file could not be prepared for upload.',
  'cloud.error.partial':
    'Transcription stopped part-way: {error} The text received so far was saved.',
  'cloud.paused':
    'Sonvale Cloud is paused for now. Try again later, or use your own keys or this computer.',
};

export type TranslationParams = Readonly<Record<string, string | number>>;

/** The text of `key`, with every `{name}` replaced by `params[name]`. An unknown key yields the key itself. */
export function t(key: string, params?: TranslationParams): string {
  const text = en[key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}
