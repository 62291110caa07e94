// The sidebar and the summary dialog wired to the main window's library.

import { useEffect, useState } from 'preact/hooks';
import { libraryController } from '../../../lib/library/controller';
import { knowledgeStore } from '../../../lib/stores/knowledge';
import { openSettingsWindow } from '../settings/SettingsWindow';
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

export interface LibrarySidebarProps {
  onOpenKnowledge?: () => void;
  knowledgeOpen?: boolean;
}

export function LibrarySidebar({ onOpenKnowledge = () => {}, knowledgeOpen = false }: LibrarySidebarProps) {
  const library = libraryController;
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
        onSelect={(id) => library.select(id)}
        onDeleteRecordings={(ids) => void library.deleteMany(ids)}
        onImportAudio={() => void library.importAudio()}
        onOpenKnowledge={onOpenKnowledge}
        knowledgeOpen={knowledgeOpen}
        collapsed={collapsed}
        onToggleCollapse={() => setCollapsed((value) => !value)}
        collapseLocked={narrow}
        loadError={library.loaded.value ? library.loadError.value : null}
        onRetryLoad={() => void library.loadRecordings()}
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
            onNeedsSetup: () => openSettingsWindow('coach'),
          },
        }}
      />
      {assistantOpen && (
        <AssistantDialog onRun={(request) => library.runAssistant(request)} onClose={() => setAssistantOpen(false)} />
      )}
    </>
  );
}

export function LibrarySummaryDialog() {
  const library = libraryController;
  return (
    <SummaryDialog
      state={library.summary.value}
      onClose={() => library.closeSummary()}
      onGenerate={() => void library.generateSummary()}
      onRegenerate={() => void library.generateSummary()}
    />
  );
}
