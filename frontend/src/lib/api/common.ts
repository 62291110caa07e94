// What the wrapper files share.

import type { JsonValue } from '../bridge';

/** A back-end record whose fields no screen reads yet. */
export type JsonObject = { [key: string]: JsonValue };

/** Resolves once the command has run, dropping its unit result. */
export async function unit(call: Promise<unknown>): Promise<void> {
  await call;
}
