// The linked-folder watch as a component uses it: it follows the shown wiki
// for as long as the component is mounted.

import { useEffect, useState } from 'preact/hooks';
import { LinkedFolderWatch, type FolderWatchServices } from '../../../lib/knowledge/folderWatch';

export type { FolderWatchServices as FolderWatchBackend } from '../../../lib/knowledge/folderWatch';
export { LinkedFolderWatch };

export function useLinkedFolderWatch(projectId: string | null, backend?: FolderWatchServices): LinkedFolderWatch {
  const [watch] = useState(() => new LinkedFolderWatch(backend));
  useEffect(() => {
    watch.setProject(projectId);
  }, [watch, projectId]);
  useEffect(() => () => watch.dispose(), [watch]);
  return watch;
}
