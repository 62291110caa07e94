// The sidebar and the summary dialog wired to the main window's library.

import { useEffect, useState } from 'preact/hooks';
import { libraryController } from '../../../lib/library/controller';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { openSettingsWindow } from '../../../lib/stores/settingsWindow';
import { AssistantDialog } from './AssistantDialog';
import { Sidebar } from './Sidebar';
import { SummaryDialog } from './SummaryDialog';
import './library.css';

export const NARROW_QUERY = '(max-width: 920px)';

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => typeof matchMedia === 'function' && matchMedia(query).matches);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const list = matchMedia(query);
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, [query]);
  return matches;
}

// Module-level so that the rows, which are memoised, keep the same callbacks.
const library = libraryController;
const select = (id: string) => library.select(id);
const deleteMany = (ids: string[]) => void library.deleteMany(ids);
const importAudio = () => void library.importAudio();
const retryLoad = () => void library.loadRecordings();
const needsSetup = () => openSettingsWindow('coach');
const runAssistant = (request: string) => library.runAssistant(request);

export interface LibrarySidebarProps {
  onOpenKnowledge?: () => void;
  knowledgeOpen?: boolean;
}

export function LibrarySidebar({ onOpenKnowledge = () => {}, knowledgeOpen = false }: LibrarySidebarProps) {
  const narrow = useMediaQuery(NARROW_QUERY);
  const [collapsed, setCollapsed] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const recordings = library.recordings.value;
  const first = library.pendingSuggestions.value[0];
  const suggestion = first
    ? {
        recordingTitle: recordings.find((r) => r.id === first.recordingId)?.title ?? '',
        suggestion: first.suggestion,
      }
    : null;

  return (
    <>
      <Sidebar
        recordings={recordings}
        selectedId={library.selectedId.value}
        onSelect={select}
        onDeleteRecordings={deleteMany}
        onImportAudio={importAudio}
        onOpenKnowledge={onOpenKnowledge}
        knowledgeOpen={knowledgeOpen}
        collapsed={collapsed}
        onToggleCollapse={() => setCollapsed((value) => !value)}
        collapseLocked={narrow}
        loadError={library.loaded.value ? library.loadError.value : null}
        onRetryLoad={retryLoad}
        folderPanel={{
          folders: library.folders.value,
          knowledgeProjects: knowledgeStore.projects.value,
          filter: library.filter.value,
          onFilterChange: (filter) => library.setFilter(filter),
          onCreate: (input) => void library.createFolder(input),
          onUpdate: (id, input) => void library.updateFolder(id, input),
          onDelete: (id) => void library.deleteFolder(id),
          onMoveFolder: (id, parentId) => void library.moveFolder(id, parentId),
          onMoveRecordings: (ids, folderId) => void library.moveRecordings(ids, folderId),
          suggestion,
          onAcceptSuggestion: () => void library.acceptSuggestion(),
          onDismissSuggestion: () => library.dismissSuggestion(),
          assistant: {
            available: library.copilotOn(),
            onOpen: () => setAssistantOpen(true),
            onNeedsSetup: needsSetup,
          },
        }}
      />
      {assistantOpen && (
        <AssistantDialog onRun={runAssistant} onClose={() => setAssistantOpen(false)} />
      )}
    </>
  );
}

export function LibrarySummaryDialog() {
  return (
    <SummaryDialog
      state={library.summary.value}
      onClose={() => library.closeSummary()}
      onGenerate={() => void library.generateSummary()}
      onRegenerate={() => void library.generateSummary()}
    />
  );
}
