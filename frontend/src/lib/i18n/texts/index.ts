// The dictionaries, put together once from the area tables. Each area has an
// English and a Spanish table with the same keys (the compiler checks each
// pair; a unit test checks the whole and the placeholders), and no key is in
// two areas. The English table is part of the page; the Spanish one is a
// chunk of its own, fetched only when the page is shown in Spanish.

import type { Dictionary } from './english';

export { english, englishAreas, type Dictionary, type TranslationKey } from './english';

/** The Spanish dictionary, loaded on first use. */
export function loadSpanish(): Promise<Dictionary> {
  return import('./spanish').then((module) => module.spanish);
}
