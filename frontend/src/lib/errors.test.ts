import { describe, expect, it } from 'vitest';
import { errorDetailText, errorText, toError } from './errors';

const cyclic: Record<string, unknown> = {};
cyclic.self = cyclic;

describe('failure texts', () => {
  it.each<[string, unknown, string, string]>([
    ['an error', new Error('disk full'), 'disk full', 'disk full'],
    ['a plain text', 'no model', 'no model', 'no model'],
    ['an object with a message', { message: 'refused', detail: 'x' }, 'refused', 'refused'],
    ['a cloud failure with a detail', { kind: 'Local', detail: 'offline' }, '{"kind":"Local","detail":"offline"}', 'offline'],
    ['a cloud failure without one', { kind: 'NoCredits' }, '{"kind":"NoCredits"}', '[object Object]'],
    ['nothing', undefined, 'undefined', 'undefined'],
    ['null', null, 'null', 'null'],
    ['a number', 42, '42', '42'],
    ['a value JSON cannot write', cyclic, '[object Object]', '[object Object]'],
  ])('%s', (_name, error, text, detail) => {
    expect(errorText(error)).toBe(text);
    expect(errorDetailText(error)).toBe(detail);
    expect(toError(error).message).toBe(text);
  });

  it('keeps an error as it is', () => {
    const error = new TypeError('bad');
    expect(toError(error)).toBe(error);
  });
});
