// Copying never reports failures: a denied clipboard is not worth a message.
export function copyText(text: string): void {
  try {
    navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // No clipboard in this page.
  }
}
