import { describe, expect, it } from 'vitest';
import { english, englishAreas } from '.';
import { spanish, spanishAreas } from './spanish';

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

describe('the two dictionaries', () => {
  it('have the same keys', () => {
    expect(Object.keys(spanish).sort()).toEqual(Object.keys(english).sort());
  });

  it('have the same placeholders in every text', () => {
    const differing = Object.keys(english).filter(
      (key) =>
        JSON.stringify(placeholders(english[key as keyof typeof english])) !==
        JSON.stringify(placeholders(spanish[key as keyof typeof spanish])),
    );
    expect(differing).toEqual([]);
  });

  it('have no empty text', () => {
    const empty = [english, spanish].flatMap((table) =>
      Object.entries(table)
        .filter(([, text]) => (text as string).trim() === '')
        .map(([key]) => key),
    );
    expect(empty).toEqual([]);
  });

  it('give every plural base both forms', () => {
    const keys = new Set(Object.keys(english));
    const orphans = [...keys].filter((key) => {
      const match = /^(.*)_(one|other)$/.exec(key);
      if (!match) return false;
      return !keys.has(`${match[1]}_${match[2] === 'one' ? 'other' : 'one'}`);
    });
    expect(orphans).toEqual([]);
  });

  it('take each key from one area only, in the form "area.word…", with the same areas in both languages', () => {
    const seen = new Map<string, number>();
    englishAreas.forEach((area, index) => {
      expect(Object.keys(spanishAreas[index] ?? {}).sort()).toEqual(Object.keys(area).sort());
      for (const key of Object.keys(area)) {
        expect(seen.has(key), `${key} is in areas ${seen.get(key)} and ${index}`).toBe(false);
        seen.set(key, index);
        expect(key).toMatch(/^[a-z]+(\.[A-Za-z0-9_-]+)+$/);
      }
    });
    expect(seen.size).toBe(Object.keys(english).length);
  });
});
