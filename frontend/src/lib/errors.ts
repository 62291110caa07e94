// What a failed call rejected with, as text. The bridge rejects with the
// back end's text or with the structured object a command defines; page code
// throws errors. Two readings exist because screens show two things: the
// failure's own text, or (where structured cloud failures arrive) its detail.

/** An error made from whatever was thrown: an error itself, an object's `message`, or the value as text. */
export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(errorText(value));
}

function writtenAsJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function field(value: unknown, name: 'message' | 'detail'): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const found = (value as Record<string, unknown>)[name];
  return typeof found === 'string' ? found : undefined;
}

/** A failure's own text: an error's or an object's `message`, a plain text, or the value written as JSON. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return field(error, 'message') ?? writtenAsJson(error);
}

/**
 * Like `errorText`, but a structured failure without a message gives its
 * `detail` (a cloud failure of kind "Local" carries its words there) and
 * anything else is written as plain text rather than JSON.
 */
export function errorDetailText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return field(error, 'message') ?? field(error, 'detail') ?? String(error);
}
