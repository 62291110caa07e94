import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../../../test/pointerEvents';
import { answerCommands, click, findButton as button, settle, type CommandHandler } from '../../../test/dom';
import { WikisWorkspace, type WikisWorkspaceProps } from './WikisWorkspace';
import type { RagProject } from './wikiLogic';

const wiki = (id: string, changes: Partial<RagProject> = {}): RagProject => ({
  id,
  name: `Wiki ${id}`,
  color: '#38bdf8',
  prompt: '',
  documentCount: 0,
  chunkCount: 0,
  ...changes,
});

let container: HTMLElement;
let bridge: ReturnType<typeof answerCommands>;
let handlers: Record<string, CommandHandler>;
let projects: RagProject[];

const calls = (cmd: string) => bridge.argsOf(cmd);

async function mount(props: Partial<WikisWorkspaceProps> = {}) {
  let token = 0;
  const all: WikisWorkspaceProps = {
    projects,
    onProjectsRefreshStart: () => ++token,
    onProjectsChange: vi.fn(),
    ...props,
  };
  await act(() => render(<WikisWorkspace {...all} />, container));
  await settle();
  return all;
}

async function typeAndLeave(element: HTMLInputElement | HTMLTextAreaElement, text: string) {
  await act(() => {
    element.value = text;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(() => {
    element.focus();
    element.blur();
  });
  await settle();
}

async function openAdvanced() {
  const details = container.querySelector('details') as HTMLDetailsElement;
  await act(() => {
    details.open = true;
    details.dispatchEvent(new Event('toggle'));
  });
  await settle();
}

beforeEach(() => {
  projects = [wiki('a'), wiki('b'), wiki('c')];
  handlers = {
    rag_list_projects: () => ({ ok: projects }),
    rag_list_folders: () => ({ ok: [] }),
    rag_list_documents: () => ({ ok: [] }),
  };
  bridge = answerCommands(handlers);
  container = document.createElement('div');
  document.body.append(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
  bridge.restore();
});

describe('wikis workspace', () => {
  it('creates the next wiki in the palette colour and selects it after the reload', async () => {
    handlers.rag_create_project = () => {
      projects = [wiki('d', { name: 'Wiki 4', color: '#ef4444' }), ...projects];
      return { ok: projects[0] };
    };
    const props = await mount();
    await click(button('New wiki'));
    expect(calls('rag_create_project')).toEqual([{ input: { name: 'Wiki 4', color: '#ef4444', prompt: '' } }]);
    expect(container.querySelector('[aria-current="true"]')?.textContent).toContain('Wiki 4');
    expect(container.querySelector('.wikis__name')?.textContent).toBe('Wiki 4');
    expect(props.onProjectsChange).toHaveBeenCalledWith(projects, expect.any(Number));
  });

  it('shows a failed create in its error line', async () => {
    handlers.rag_create_project = () => ({ err: 'database is locked' });
    await mount();
    await click(button('New wiki'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('database is locked');
    expect(button('New wiki')?.disabled).toBe(false);
  });

  it('starts on the initial wiki and keeps the user’s pick when the host repeats it', async () => {
    const props = await mount({ initialProjectId: 'b' });
    expect(container.querySelector('.wikis__name')?.textContent).toBe('Wiki b');
    await click(container.querySelectorAll('.wikis__item')[2]);
    await act(() => render(<WikisWorkspace {...props} projects={[...projects]} initialProjectId="b" />, container));
    await settle();
    expect(container.querySelector('.wikis__name')?.textContent).toBe('Wiki c');
  });

  it('re-filters on a keystroke without re-rendering the rows that stay', async () => {
    projects = [wiki('a', { name: 'Sales' }), wiki('b', { name: 'Salaries' }), wiki('c', { name: 'Legal' })];
    await mount();
    await settle();
    await settle();
    let rows = 0;
    const previous = options.diffed;
    options.diffed = (vnode: VNode) => {
      if (typeof vnode.type === 'function' && vnode.type.name === 'WikiRowView') rows += 1;
      previous?.(vnode);
    };
    try {
      const search = container.querySelector('input[type="search"]') as HTMLInputElement;
      await act(() => {
        search.value = 'SAL';
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect([...container.querySelectorAll('.wikis__item-name')].map((e) => e.textContent)).toEqual(['Sales', 'Salaries']);
      expect(rows).toBe(0);
      // The counter sees rows: a new selection re-renders exactly the two rows it changes.
      await act(() => (container.querySelectorAll('.wikis__item')[1] as HTMLElement).click());
      expect(rows).toBe(2);
      await act(() => {
        search.value = 'zzz';
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect(container.textContent).toContain('No wikis with that name.');
    } finally {
      options.diffed = previous;
    }
  });

  it('summarises the folders of the selected wiki once the panel reports', async () => {
    handlers.rag_list_folders = () => ({
      ok: [{ id: 'f', path: '/docs', status: 'watching', documentCount: 2, errorCount: 1, lastError: null }],
    });
    await mount();
    const sync = container.querySelector('[aria-label="Sync status"]');
    expect(sync?.textContent).toContain('Some folders need attention');
    expect(sync?.textContent).toContain('2 documents in connected folders');
    expect(container.querySelector('.wiki-folder__status')?.textContent).toBe('Some documents need review · 2 documents');
  });

  it('drops a link that ends after the user moved to another wiki', async () => {
    handlers.open_file_dialog = () => ({ ok: '/home/me/docs' });
    handlers.rag_link_folder = () => undefined;
    await mount();
    await click(button('Link folder'));
    expect(calls('open_file_dialog')).toEqual([{ multiple: false, directory: true, filters: [] }]);
    expect(calls('rag_link_folder')).toEqual([{ projectId: 'a', directoryPath: '/home/me/docs' }]);
    expect(button('Linking…')?.disabled).toBe(true);

    await click(container.querySelectorAll('.wikis__item')[1]);
    const link = bridge.held.find((call) => call.cmd === 'rag_link_folder')!;
    await act(() => bridge.socket().receive({ id: link.id, err: 'linked source is not a directory' }));
    await settle();
    expect(container.querySelector('.wikis__name')?.textContent).toBe('Wiki b');
    expect(button('Link folder')?.disabled).toBe(false);
    expect(container.textContent).not.toContain('linked source is not a directory');
  });

  it('ends a cancelled folder choice silently', async () => {
    handlers.open_file_dialog = () => ({ ok: null });
    await mount();
    await click(button('Link folder'));
    expect(calls('rag_link_folder')).toEqual([]);
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('unlinks at once and reads "Updating…" on that folder meanwhile', async () => {
    handlers.rag_list_folders = () => ({ ok: [{ id: 'f', path: '/docs', status: 'watching', documentCount: 0, errorCount: 0 }] });
    handlers.rag_unlink_folder = () => undefined;
    await mount();
    await click(button('Unlink'));
    expect(calls('rag_unlink_folder')).toEqual([{ id: 'f' }]);
    expect(button('Updating…')?.disabled).toBe(true);
    expect(button('Link folder')?.disabled).toBe(true);
  });
});

describe('advanced tools', () => {
  it('saves the name trimmed, only when not blank and changed', async () => {
    handlers.rag_update_project = () => ({ ok: null });
    await mount();
    await openAdvanced();
    const field = container.querySelector('.wiki-advanced input[type="text"]') as HTMLInputElement;
    await typeAndLeave(field, '   ');
    await typeAndLeave(field, 'Wiki a');
    expect(calls('rag_update_project')).toEqual([]);
    await typeAndLeave(field, '  Sales  ');
    expect(calls('rag_update_project')).toEqual([{ input: { id: 'a', name: 'Sales' } }]);
  });

  it('saves the instructions when changed, an empty text too', async () => {
    projects = [wiki('a', { prompt: 'Be brief.' })];
    handlers.rag_update_project = () => ({ ok: null });
    await mount();
    await openAdvanced();
    const area = container.querySelector('.wiki-advanced textarea') as HTMLTextAreaElement;
    await typeAndLeave(area, 'Be brief.');
    expect(calls('rag_update_project')).toEqual([]);
    await typeAndLeave(area, '');
    expect(calls('rag_update_project')).toEqual([{ input: { id: 'a', prompt: '' } }]);
  });

  it('saves a colour swatch', async () => {
    handlers.rag_update_project = () => ({ ok: null });
    await mount();
    await openAdvanced();
    expect(button('Use color #38bdf8')?.getAttribute('aria-pressed')).toBe('true');
    await click(button('Use color #a855f7'));
    expect(calls('rag_update_project')).toEqual([{ input: { id: 'a', color: '#a855f7' } }]);
  });

  it('cannot delete the wiki a recording uses, and deletes another after confirmation', async () => {
    handlers.rag_delete_project = () => {
      projects = projects.filter((entry) => entry.id !== 'b');
      return { ok: null };
    };
    await mount({ protectedProjectId: 'a' });
    await openAdvanced();
    expect(button('Delete wiki')?.disabled).toBe(true);
    expect(container.textContent).toContain('A recording is using this wiki.');

    await click(container.querySelectorAll('.wikis__item')[1]);
    await click(button('Delete wiki'));
    const dialog = document.querySelector('[role="alertdialog"]');
    expect(dialog?.textContent).toContain('Delete the wiki "Wiki b" and its local index?');
    await click(dialog?.querySelector('.button--danger') ?? undefined);
    expect(calls('rag_delete_project')).toEqual([{ id: 'b' }]);
    expect(container.querySelector('.wikis__name')?.textContent).toBe('Wiki a');
  });

  it('reports a folder import with failures', async () => {
    handlers.open_file_dialog = () => ({ ok: '/in' });
    handlers.rag_import_directory = () => ({
      ok: {
        directoryPath: '/in',
        discoveredCount: 3,
        importedCount: 2,
        errorCount: 1,
        results: [{ sourcePath: '/in/a.pdf', document: null, error: 'no text' }],
      },
    });
    await mount();
    await openAdvanced();
    await click(button('Import a copy of a folder'));
    expect(calls('rag_import_directory')).toEqual([{ projectId: 'a', directoryPath: '/in' }]);
    expect(container.querySelector('.wiki-report')?.textContent).toBe(
      'Folder scanned: 3 compatible files found.\n2 indexed, 1 with errors.\n/in/a.pdf: no text',
    );
  });

  it('asks for documents with the documents filter', async () => {
    handlers.open_file_dialog = () => ({ ok: ['/in/a.md'] });
    handlers.rag_import_documents = () => ({ ok: [{ sourcePath: '/in/a.md', document: {}, error: null }] });
    await mount();
    await openAdvanced();
    await click(button('Import documents'));
    expect(calls('open_file_dialog')).toEqual([
      { multiple: true, directory: false, filters: [{ name: 'Documents', extensions: ['txt', 'md', 'markdown', 'pdf'] }] },
    ]);
    expect(calls('rag_import_documents')).toEqual([{ projectId: 'a', sourcePaths: ['/in/a.md'] }]);
    expect(container.querySelector('.wiki-report')).toBeNull();
  });

  it('searches with the text as typed and shows scores and the context as text', async () => {
    handlers.rag_test_query = () => ({
      ok: {
        context: '<b>Context</b> block',
        hits: [{ chunkId: 'c1', documentName: 'prices.md', text: 'Plan <i>Pro</i>', score: 0.12345 }],
      },
    });
    await mount();
    await openAdvanced();
    const input = container.querySelector('.wiki-search input') as HTMLInputElement;
    await act(() => {
      input.value = '  price? ';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click(button('Search'));
    expect(calls('rag_test_query')).toEqual([{ projectId: 'a', query: '  price? ' }]);
    const preview = container.querySelector('[data-testid="wiki-preview"]');
    expect(preview?.textContent).toContain('prices.md · score 0.123');
    expect(preview?.textContent).toContain('Plan <i>Pro</i>');
    expect(preview?.querySelector('b, i')).toBeNull();
    expect(preview?.querySelector('pre')?.textContent).toBe('<b>Context</b> block');
  });

  it('reloads the documents when a folder of this wiki changes', async () => {
    await mount();
    await openAdvanced();
    const before = calls('rag_list_documents').length;
    await act(() => bridge.socket().receive({ event: 'rag:folders-changed', payload: { projectId: 'other' } }));
    await settle();
    expect(calls('rag_list_documents')).toHaveLength(before);
    await act(() => bridge.socket().receive({ event: 'rag:folders-changed', payload: { projectId: 'a' } }));
    await settle();
    expect(calls('rag_list_documents').length).toBeGreaterThan(before);
  });
});
