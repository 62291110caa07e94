// The library's folder tree and which folder a recording sits in.

import { callCommand } from '../bridge';
import { unit } from './common';

export interface Folder {
  id: string;
  name: string;
  parentId: string | null;
  color: string | null;
  knowledgeProjectId: string | null;
  position: number;
  createdAt: string;
}

export const FoldersApi = {
  folderList: () => callCommand<Folder[]>('folder_list'),
  folderCreate: (
    name: string,
    parentId?: string | null,
    color?: string | null,
    knowledgeProjectId?: string | null,
  ) =>
    callCommand<Folder>('folder_create', {
      name,
      parentId: parentId ?? null,
      color: color ?? null,
      knowledgeProjectId: knowledgeProjectId ?? null,
    }),
  folderRename: (id: string, name: string) => unit(callCommand('folder_rename', { id, name })),
  folderUpdateMeta: (id: string, color?: string | null, knowledgeProjectId?: string | null) =>
    unit(callCommand('folder_update_meta', { id, color: color ?? null, knowledgeProjectId: knowledgeProjectId ?? null })),
  folderMove: (id: string, parentId: string | null) => unit(callCommand('folder_move', { id, parentId: parentId ?? null })),
  folderDelete: (id: string) => unit(callCommand('folder_delete', { id })),
  recordingsMove: (ids: string[], folderId: string | null) =>
    callCommand<number>('recordings_move', { ids, folderId: folderId ?? null }),
};
