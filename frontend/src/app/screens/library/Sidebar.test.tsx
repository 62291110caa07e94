import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Folder } from '../../../lib/api/folders';
import type { Recording } from '../../../lib/api/recordings';
import type { LibraryFilter } from '../../../lib/library/tree';
import { Markdown } from './Markdown';
import { miniWaveBars, miniWavePath, miniWaveShape } from './MiniWave';
import { Sidebar, type SidebarProps } from './Sidebar';

class FakeDataTransfer {
  private readonly data = new Map<string, string>();
  types: string[] = [];
  dropEffect = 'none';
  effectAllowed = 'all';
  readonly setDragImage = vi.fn();
  setData(type: string, value: string) {
    this.data.set(type, value);
    this.types = [...this.data.keys()];
  }
  getData(type: string) {
    return this.data.get(type) ?? '';
  }
}

function fire(target: Element, type: string, dataTransfer?: FakeDataTransfer) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  if (dataTransfer) Object.defineProperty(event, 'dataTransfer', { value: dataTransfer });
  target.dispatchEvent(event);
}

function folder(id: string, name: string, parentId: string | null = null): Folder {
  return { id, name, parentId, color: '#10b981', knowledgeProjectId: null, position: 0, createdAt: '2025-01-01T00:00:00+00:00' };
}

function recordings(count: number, folderId?: string): Recording[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `r${i}`,
    title: `Meeting ${i}`,
    date: new Date().toISOString(),
    duration: 75,
    filePath: `/r${i}.wav`,
    transcription: null,
    size: 1,
    ...(folderId ? { folderId } : {}),
  }));
}

describe('library sidebar', () => {
  let container: HTMLElement;
  let props: SidebarProps;
  const folders = [folder('top', 'Clients'), folder('leaf', 'Acme', 'top')];

  const draw = async (change: Partial<SidebarProps> = {}) => {
    props = { ...props, ...change };
    await act(() => render(<Sidebar {...props} />, container));
  };
  const $ = <T extends Element = HTMLElement>(selector: string) => container.querySelector<T>(selector);
  const $$ = (selector: string) => [...container.querySelectorAll<HTMLElement>(selector)];
  const byText = (text: string) => $$('button').find((b) => b.textContent === text)!;
  const row = (id: string) => $(`[data-testid="recording-row"][data-id="${id}"]`)!;

  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    let filter: LibraryFilter = 'all';
    props = {
      recordings: recordings(3),
      selectedId: null,
      onSelect: vi.fn(),
      onDeleteRecordings: vi.fn(),
      onImportAudio: vi.fn(),
      onOpenKnowledge: vi.fn(),
      knowledgeOpen: false,
      collapsed: false,
      onToggleCollapse: vi.fn(),
      collapseLocked: false,
      folderPanel: {
        folders,
        knowledgeProjects: [],
        get filter() {
          return filter;
        },
        onFilterChange: (next) => {
          filter = next;
        },
        onCreate: vi.fn(),
        onUpdate: vi.fn(),
        onDelete: vi.fn(),
        onMoveFolder: vi.fn(),
        onMoveRecordings: vi.fn(),
        suggestion: null,
        onAcceptSuggestion: vi.fn(),
        onDismissSuggestion: vi.fn(),
      },
    };
  });

  afterEach(() => {
    render(null, container);
    container.remove();
  });

  it('draws only the rows in view plus six on each side', async () => {
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(360);
    try {
      await draw({ recordings: recordings(100) });
      expect($('[data-testid="recording-count"]')?.textContent).toBe('100');
      expect($$('[data-testid="recording-row"]')).toHaveLength(5 + 6);
      const list = $('.rec-list')!;
      list.scrollTop = 72 * 50;
      await act(() => fire(list, 'scroll'));
      const ids = $$('[data-testid="recording-row"]').map((r) => r.dataset.id);
      expect(ids[0]).toBe('r44');
      expect(ids).toHaveLength(17);
      expect(row('r44').style.top).toBe(`${44 * 72}px`);
    } finally {
      height.mockRestore();
    }
  });

  it('draws a library arriving in an empty list in view first, then with the rows around it', async () => {
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(360);
    try {
      await draw({ recordings: [] });
      props = { ...props, recordings: recordings(100) };
      // The render itself, before the task that follows its frame.
      render(<Sidebar {...props} />, container);
      expect($$('[data-testid="recording-row"]').map((r) => r.dataset.id)).toEqual(['r0', 'r1', 'r2', 'r3', 'r4']);
      await vi.waitFor(() => expect($$('[data-testid="recording-row"]')).toHaveLength(5 + 6));
      // Only the first arrival: later changes draw the rows around at once.
      await draw({ recordings: [] });
      await draw({ recordings: recordings(100) });
      expect($$('[data-testid="recording-row"]')).toHaveLength(5 + 6);
    } finally {
      height.mockRestore();
    }
  });

  it('drags every checked row, or only the dragged one, onto a project', async () => {
    await draw({ recordings: recordings(3) });
    await act(() => byText('Select').click());
    await act(() => row('r0').click());
    await act(() => row('r1').click());
    const checked = new FakeDataTransfer();
    await act(() => fire(row('r1'), 'dragstart', checked));
    expect(JSON.parse(checked.getData('application/x-sonvale-recordings'))).toEqual(['r0', 'r1']);
    expect(checked.setDragImage).toHaveBeenCalledWith($('.drag-image'), 12, 12);
    expect($('.drag-image')?.textContent).toBe('2 recordings');
    expect($('.folder-panel__hint')?.textContent).toBe('Drop on a project to move it there.');

    const target = $('[data-testid="folder-node"][data-id="leaf"]')!;
    await act(() => fire(target, 'dragover', checked));
    expect(target.dataset.over).toBe('true');
    await act(() => fire(target, 'drop', checked));
    expect(props.folderPanel!.onMoveRecordings).toHaveBeenCalledWith(['r0', 'r1'], 'leaf');
    expect(byText('Select')).toBeTruthy();

    const single = new FakeDataTransfer();
    await act(() => fire(row('r2'), 'dragstart', single));
    expect(single.getData('application/x-sonvale-recordings')).toBe('["r2"]');
    await act(() => fire($('[data-testid="folder-none"]')!, 'drop', single));
    expect(props.folderPanel!.onMoveRecordings).toHaveBeenLastCalledWith(['r2'], null);
  });

  it('redraws only the row whose check changed', async () => {
    await draw({ recordings: recordings(5) });
    await act(() => byText('Select').click());
    let redrawn: string[] = [];
    const previous = options.diffed;
    options.diffed = (vnode: VNode) => {
      // The row's own render function (the bundler may add a digit to its name), not its memo wrapper.
      if (typeof vnode.type === 'function' && vnode.type.name.startsWith('RecordingRow')) {
        redrawn.push((vnode.props as unknown as { recording: Recording }).recording.id);
      }
      previous?.(vnode);
    };
    try {
      await act(() => row('r3').click());
      expect(redrawn).toEqual(['r3']);
      redrawn = [];
      await act(() => ($('input[aria-label="Select Meeting 1"]') as HTMLInputElement).click());
      expect(redrawn).toEqual(['r1']);
      expect($$('[data-testid="recording-row"][aria-selected="true"]').map((r) => r.dataset.id)).toEqual(['r1', 'r3']);
    } finally {
      options.diffed = previous;
    }
  });

  it('moves a folder only where the can-move rule allows, and to the top level from "No project"', async () => {
    await draw();
    const drag = new FakeDataTransfer();
    await act(() => fire($('[data-testid="folder-node"][data-id="top"]')!, 'dragstart', drag));
    await act(() => fire($('[data-testid="folder-node"][data-id="leaf"]')!, 'drop', drag));
    await act(() => fire($('[data-testid="folder-node"][data-id="top"]')!, 'drop', drag));
    expect(props.folderPanel!.onMoveFolder).not.toHaveBeenCalled();
    const child = new FakeDataTransfer();
    child.setData('application/x-sonvale-folder', 'leaf');
    await act(() => fire($('[data-testid="folder-none"]')!, 'drop', child));
    expect(props.folderPanel!.onMoveFolder).toHaveBeenCalledWith('leaf', null);

    const unreadable = new FakeDataTransfer();
    unreadable.setData('application/x-sonvale-recordings', 'not json');
    unreadable.setData('application/x-sonvale-folder', 'leaf');
    await act(() => fire($('[data-testid="folder-node"][data-id="top"]')!, 'drop', unreadable));
    expect(props.folderPanel!.onMoveFolder).toHaveBeenCalledTimes(1);
    expect(props.folderPanel!.onMoveRecordings).not.toHaveBeenCalled();
  });

  it('selects all shown rows, clears them, and deletes the checked ones after confirmation', async () => {
    await draw({ recordings: recordings(3) });
    await act(() => byText('Select').click());
    expect(byText('Delete selected').hasAttribute('disabled')).toBe(true);
    await act(() => byText('Select all').click());
    expect($('.selection-bar span')?.textContent).toBe('3 selected');
    await act(() => byText('Clear selection').click());
    expect($('.selection-bar span')?.textContent).toBe('0 selected');
    await act(() => row('r2').click());
    await act(() => byText('Delete selected').click());
    expect($('.confirm-dialog__title')?.textContent).toBe('Delete 1 recording?');
    await act(() => byText('Delete').click());
    expect(props.onDeleteRecordings).toHaveBeenCalledWith(['r2']);
    expect(props.onSelect).not.toHaveBeenCalled();
    expect(byText('Select')).toBeTruthy();
  });

  it.each([
    ['an empty library', [], 'all', '', 'No recordings yet'],
    ['a search', recordings(2), 'all', 'zz', 'No recordings match "zz"'],
    ['an empty view', recordings(2), { folderId: 'leaf' }, '', 'No recordings in this view.'],
  ] as const)('says why the list is empty: %s', async (_name, list, filter, search, text) => {
    await draw({ recordings: list, folderPanel: { ...props.folderPanel!, filter } });
    if (search !== '') {
      const field = $<HTMLInputElement>('input[type="search"]')!;
      field.value = search;
      await act(() => fire(field, 'input'));
    }
    expect($('.rec-list__empty')?.textContent).toBe(text);
  });

  it('shows a failed load with a retry instead of an empty library', async () => {
    const retry = vi.fn();
    await draw({ recordings: [], loadError: 'database is locked', onRetryLoad: retry });
    expect($('[role="alert"]')?.textContent).toContain('Could not load the recordings: database is locked');
    await act(() => byText('Try again').click());
    expect(retry).toHaveBeenCalled();
  });

  it('in a narrow window opens a drawer whose close button takes the focus; a pick closes it', async () => {
    await draw({ collapseLocked: true, recordings: recordings(2) });
    const open = $<HTMLButtonElement>('button[aria-label="Open recordings"]')!;
    await act(() => open.click());
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close recordings menu');
    await act(() => row('r1').click());
    expect(props.onSelect).toHaveBeenCalledWith('r1');
    expect($('[data-testid="library-drawer"]')).toBeNull();
    expect(document.activeElement).toBe(open);

    await act(() => open.click());
    await act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect($('[data-testid="library-drawer"]')).toBeNull();
    await act(() => open.click());
    await draw({ collapseLocked: false, collapsed: true });
    expect($('[data-testid="library-drawer"]')).toBeNull();
  });
});

describe('mini waveform', () => {
  it('draws a peaks array remembered at one size anew at another, and the same again at the first', () => {
    const peaks = [0.1, 0.9, 0.4, 1.4, -0.3];
    const direct = (width: number, height: number) => miniWavePath(miniWaveBars(peaks, width, height));
    const sizes: Array<[number, number]> = [[160, 28], [80, 14], [160, 28]];
    const drawn = sizes.map(([width, height]) => miniWaveShape(peaks, width, height));
    expect(drawn).toEqual(sizes.map(([width, height]) => direct(width, height)));
    expect(drawn[0]).not.toBe(drawn[1]);
    // Equal peaks in another array are their own entry and draw the same.
    expect(miniWaveShape([...peaks], 80, 14)).toBe(drawn[1]);
  });

  it('draws every array right after many others have gone through the cache', () => {
    const arrays = Array.from({ length: 1000 }, (_, i) => [((i * 37) % 100) / 100, ((i * 11) % 100) / 100, 0.5]);
    const first = arrays.map((peaks) => miniWaveShape(peaks, 160, 28));
    // The first ones have left the cache by now, the last ones are still in it.
    const again = [...arrays].reverse().map((peaks) => miniWaveShape(peaks, 160, 28)).reverse();
    expect(again).toEqual(first);
    expect(again).toEqual(arrays.map((peaks) => miniWavePath(miniWaveBars(peaks, 160, 28))));
  });
});

describe('summary markdown view', () => {
  it('shows markup from a model as text', async () => {
    const container = document.createElement('div');
    await act(() => render(<Markdown source={'## <b>Risks</b>\n| A | B |\n|---|---|\n| **x** | <img src=x onerror=alert(1)> |'} />, container));
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('h2')?.textContent).toBe('<b>Risks</b>');
    expect(container.querySelector('td strong')?.textContent).toBe('x');
    expect(container.querySelectorAll('td')[1]?.textContent).toBe('<img src=x onerror=alert(1)>');
    render(null, container);
  });
});
