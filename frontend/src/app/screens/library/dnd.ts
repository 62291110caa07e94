// The data the library's drags carry between rows and folder nodes.

export const RECORDINGS_TYPE = 'application/x-sonvale-recordings';
export const FOLDER_TYPE = 'application/x-sonvale-folder';

/** A JSON array of recording ids, or null for data that is not one. */
export function readDraggedIds(data: string): string[] | null {
  try {
    const parsed: unknown = JSON.parse(data);
    return Array.isArray(parsed) && parsed.every((id) => typeof id === 'string') ? parsed : null;
  } catch {
    return null;
  }
}

export function carriesLibraryData(types: readonly string[] | DOMStringList | undefined): boolean {
  if (!types) return false;
  const list = Array.from(types as ArrayLike<string>);
  return list.includes(RECORDINGS_TYPE) || list.includes(FOLDER_TYPE);
}
