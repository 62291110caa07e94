import { describe, expect, it } from 'vitest';
import { modifierLabel } from './keys';

describe('modifier label', () => {
  it.each([
    ['MacIntel', '', 'Cmd'],
    ['', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'Cmd'],
    ['', 'Mozilla/5.0 (iPad; CPU OS 17_0)', 'Cmd'],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', 'Ctrl'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Ctrl'],
  ])('%j / %j gives %s', (platform, userAgent, label) => {
    expect(modifierLabel(platform, userAgent)).toBe(label);
  });
});
