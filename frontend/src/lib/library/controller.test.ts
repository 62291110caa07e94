// The library's actions over the test bridge: which commands go out, in which
// order, and what the list, the dialog and the toasts show afterwards.
import { afterEach, describe, expect, it } from 'vitest';
import { effect, signal } from '@preact/signals';
import type { Folder } from '../api/folders';
import type { Recording } from '../api/recordings';
import { installPageBridge, type Reply } from '../../test/fakeBridge';
import { effectiveCoach, effectiveTranscription, type SettingsDocument } from '../settings/effective';
import { DEFAULT_SUMMARY_TEMPLATE } from '../settings/defaults';
import { LibraryController, type LiveTranscript } from './controller';

type Handler = (args: Record<string, unknown>) => Reply | undefined;

const COACH_ON = {
  enabled: true,
  provider: 'openai',
  providerExplicit: true,
  providers: { openai: { apiKey: 'sk-test' } },
  timeoutMs: 30000,
};

function folder(id: string, name: string, parentId: string | null = null, color: string | null = null): Folder {
  return { id, name, parentId, color, knowledgeProjectId: null, position: 0, createdAt: '2025-01-01T00:00:00+00:00' };
}

function rec(id: string, extra: Partial<Recording> = {}): Recording {
  return { id, title: `title ${id}`, date: '2025-03-04T09:00:00+00:00', duration: 60, filePath: `/rec/${id}.wav`, transcription: null, size: 10, ...extra };
}

let restore: (() => void) | null = null;
afterEach(() => {
  restore?.();
  restore = null;
});

function setup(handlers: Record<string, Handler>, document: SettingsDocument = {}) {
  const test = installPageBridge(({ cmd, args }) => {
    const handler = handlers[cmd];
    return handler ? handler((args ?? {}) as Record<string, unknown>) : { ok: null };
  });
  restore = test.restore;
  const toasts: Array<[string, string]> = [];
  const credits: string[] = [];
  const controller = new LibraryController({
    settings: () => document,
    coach: () => effectiveCoach(document),
    transcription: () => effectiveTranscription(document, {}, ''),
    notify: (message, type) => toasts.push([type, message]),
  });
  controller.hooks = {
    ...controller.hooks,
    refreshCredits: () => credits.push('refresh'),
    markCreditsExhausted: () => credits.push('exhausted'),
    markCreditsPaused: () => credits.push('paused'),
  };
  const calls = (skip: string[] = []) =>
    test
      .socket()
      .sentCalls()
      .filter((call) => !skip.includes(call.cmd))
      .map((call) => ('args' in call ? { cmd: call.cmd, args: call.args } : { cmd: call.cmd }));
  const names = () => calls().map((call) => call.cmd);
  return { test, controller, toasts, credits, calls, names };
}

const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe('folder operations', () => {
  const current = folder('f', 'Acme', null, '#3b82f6');

  it.each([
    ['nothing changed', { name: 'Acme', parentId: null, knowledgeProjectId: null }, []],
    ['a new name', { name: 'Acme Inc', parentId: null, knowledgeProjectId: null }, [['folder_rename', { id: 'f', name: 'Acme Inc' }]]],
    [
      'the default colour clears the stored one',
      { name: 'Acme', parentId: null, knowledgeProjectId: null, color: null },
      [['folder_update_meta', { id: 'f', color: null, knowledgeProjectId: null }]],
    ],
    [
      'a new wiki keeps the current colour',
      { name: 'Acme', parentId: null, knowledgeProjectId: 'kb' },
      [['folder_update_meta', { id: 'f', color: '#3b82f6', knowledgeProjectId: 'kb' }]],
    ],
    ['the same colour sends nothing', { name: 'Acme', parentId: null, knowledgeProjectId: null, color: '#3b82f6' }, []],
    ['a new parent', { name: 'Acme', parentId: 'p', knowledgeProjectId: null }, [['folder_move', { id: 'f', parentId: 'p' }]]],
  ] as const)('update: %s', async (_name, input, expected) => {
    const { controller, calls } = setup({ folder_list: () => ({ ok: [current, folder('p', 'Parent')] }) });
    controller.folders.value = [current, folder('p', 'Parent')];
    await controller.updateFolder('f', { ...input });
    const sent = calls().map((call) => [call.cmd, 'args' in call ? call.args : undefined]);
    expect(sent).toEqual([...expected, ['folder_list', {}]]);
  });

  it('reports a refused operation and reloads the list anyway; an unlisted folder only reloads', async () => {
    const { controller, toasts, names } = setup({
      folder_rename: () => ({ err: 'folder not found: f' }),
      folder_list: () => ({ ok: 'not a list' }),
    });
    controller.folders.value = [current];
    await controller.updateFolder('f', { name: 'New', parentId: null, knowledgeProjectId: null });
    expect(toasts).toEqual([['error', 'Could not update projects: folder not found: f']]);
    expect(names()).toEqual(['folder_rename', 'folder_list']);
    expect(controller.folders.value).toEqual([]);

    await controller.updateFolder('ghost', { name: 'x', parentId: null, knowledgeProjectId: null });
    expect(names().slice(2)).toEqual(['folder_list']);
  });

  it('moves a deleted project\'s filter and record folder to its parent, the folder through the window\'s rule', async () => {
    const tree = [folder('top', 'Top'), folder('mid', 'Mid', 'top'), folder('leaf', 'Leaf', 'mid')];
    const { controller, names } = setup({
      folder_list: () => ({ ok: [tree[0], tree[2]] }),
      load_recordings: () => ({ ok: [] }),
    });
    controller.folders.value = tree;
    controller.recordFolder = signal('mid');
    // The window lets go of a record folder that left the list as soon as the list reloads.
    const stop = effect(() => {
      const listed = controller.folders.value.some((f) => f.id === controller.recordFolder.peek());
      if (!listed) controller.recordFolder.value = null;
    });
    const changes: Array<string | null> = [];
    controller.hooks = {
      ...controller.hooks,
      changeRecordFolder: (id) => {
        changes.push(id);
        controller.recordFolder.value = id;
      },
    };
    controller.filter.value = { folderId: 'leaf' };
    await controller.deleteFolder('mid');
    stop();
    expect(names()).toEqual(['folder_delete', 'load_recordings', 'folder_list']);
    expect(controller.filter.value).toEqual({ folderId: 'top' });
    expect(controller.recordFolder.value).toBe('top');
    controller.setFilter({ folderId: 'leaf' });
    expect(changes).toEqual(['top', 'leaf']);

    controller.filter.value = { folderId: 'top' };
    await controller.deleteFolder('top');
    expect(controller.filter.value).toBe('all');
  });

  it('moves recordings and names the target by its path', async () => {
    const { controller, toasts } = setup({ recordings_move: () => ({ ok: 2 }) });
    controller.folders.value = [folder('top', 'Clients'), folder('acme', 'Acme', 'top')];
    controller.recordings.value = [rec('a'), rec('b', { folderId: 'top' })];
    await controller.moveRecordings(['a', 'b'], 'acme');
    expect(controller.recordings.value.map((r) => r.folderId)).toEqual(['acme', 'acme']);
    await controller.moveRecordings(['a'], null);
    expect(controller.recordings.value[0]).not.toHaveProperty('folderId');
    expect(toasts).toEqual([
      ['success', '2 recordings moved to Clients/Acme'],
      ['success', '2 recordings moved to No project'],
    ]);
  });
});

describe('deleting recordings', () => {
  it('deletes one at a time; one failure still removes the others and says so once', async () => {
    const held: Array<() => void> = [];
    const { test, controller, toasts, names } = setup({
      delete_recording: (args) => {
        // Answered by hand below, so that overlapping calls would show.
        const id = args.id as string;
        held.push(() => {
          const call = test.socket().sentJson().find((m) => (m as { args?: { id?: string } }).args?.id === id) as { id: number };
          test.socket().receive(id === 'b' ? { id: call.id, err: 'busy' } : { id: call.id, ok: null });
        });
        return undefined;
      },
    });
    controller.recordings.value = [rec('a'), rec('b'), rec('c'), rec('d')];
    controller.selectedId.value = 'c';
    const done = controller.deleteMany(['a', 'b', 'c']);
    for (let i = 0; i < 3; i += 1) {
      await settle(2);
      expect(names()).toHaveLength(i + 1);
      held.shift()?.();
    }
    await done;
    expect(controller.recordings.value.map((r) => r.id)).toEqual(['b', 'd']);
    expect(controller.selectedId.value).toBeNull();
    expect(toasts).toEqual([
      ['info', '2 recordings deleted'],
      ['error', 'Could not delete'],
    ]);
  });
});

describe('the recording view\'s operations', () => {
  it('renames, or keeps the list and says why', async () => {
    let refuse = false;
    const { controller, toasts } = setup({
      rename_recording: (args) => (refuse ? { err: 'Recording not found' } : { ok: rec('a', { title: args.newTitle as string }) }),
    });
    controller.recordings.value = [rec('a'), rec('b')];
    await controller.rename('a', 'Budget');
    refuse = true;
    await controller.rename('a', 'Other');
    expect(controller.recordings.value.map((r) => r.title)).toEqual(['Budget', 'title b']);
    expect(toasts).toEqual([['error', 'Could not rename: Recording not found']]);
  });

  it('deletes one recording and clears the selection; a failure keeps it', async () => {
    let refuse = true;
    const { controller, toasts } = setup({ delete_recording: () => (refuse ? { err: 'Permission denied' } : { ok: null }) });
    controller.recordings.value = [rec('a'), rec('b')];
    controller.selectedId.value = 'a';
    await controller.deleteOne('a');
    expect(controller.recordings.value).toHaveLength(2);
    refuse = false;
    await controller.deleteOne('a');
    expect(controller.recordings.value.map((r) => r.id)).toEqual(['b']);
    expect(controller.selectedId.value).toBeNull();
    expect(toasts).toEqual([
      ['error', 'Could not delete'],
      ['info', 'Recording deleted'],
    ]);
  });
});

describe('follow-ups of a saved recording', () => {
  const live = (finalTranscript: string, utterances: LiveTranscript['utterances'] = []) => () => ({
    finalTranscript,
    utterances,
  });

  it('with no live text stores nothing more and still offers the summary', async () => {
    const { controller, names } = setup({}, { meetingSummary: { enabledPromptOnStop: true }, aiCoach: COACH_ON });
    controller.folders.value = [folder('f', 'F')];
    controller.hooks.liveTranscript = live('');
    controller.recordingSaved(rec('n'));
    await settle();
    expect(names()).toEqual([]);
    expect(controller.selectedId.value).toBe('n');
    expect(controller.summary.value).toMatchObject({ isOpen: true, mode: 'prompt' });
  });

  it('shows transcript and speakers at once, keeps a title of two letters and asks for a folder', async () => {
    const utterances = [{ speaker: 0, start: 0, end: 1, text: 'hello there' }];
    const { controller, calls } = setup(
      {
        suggest_title_from_transcript: () => ({ ok: 'ab' }),
        suggest_recording_folder: () => ({ ok: { folderId: 'f', folderPath: 'F' } }),
        update_recording_transcription: () => ({ ok: rec('n') }),
      },
      { aiCoach: COACH_ON, naming: { auto: true } },
    );
    controller.folders.value = [folder('f', 'F')];
    controller.hooks.liveTranscript = live('hello there', utterances);
    controller.recordingSaved(rec('n'));
    expect(controller.recordings.value[0]).toMatchObject({ transcription: 'hello there', utterances });
    await settle();
    const sent = calls();
    expect(sent.map((c) => c.cmd)).toEqual([
      'update_recording_transcription',
      'update_recording_utterances',
      'suggest_title_from_transcript',
      'suggest_recording_folder',
    ]);
    expect(sent[2]).toEqual({
      cmd: 'suggest_title_from_transcript',
      args: { transcript: 'hello there', model: 'qwen2.5:3b-instruct-q4_K_M', cloud: false },
    });
    expect(controller.pendingSuggestions.value).toEqual([{ recordingId: 'n', suggestion: { folderId: 'f', folderPath: 'F' } }]);
    expect(controller.summary.value.isOpen).toBe(false);
  });

  it('with captions still arriving, lists the recording at once and follows up once they are in', async () => {
    const { controller, names } = setup(
      { update_recording_transcription: () => ({ ok: rec('n') }) },
      { naming: { auto: false } },
    );
    let deliver: (text: LiveTranscript) => void = () => {};
    controller.hooks.liveTranscript = () => new Promise<LiveTranscript>((resolve) => (deliver = resolve));
    controller.recordingSaved(rec('n'));
    expect(controller.recordings.value[0]?.id).toBe('n');
    expect(controller.selectedId.value).toBe('n');
    controller.select('other');
    await settle();
    expect(names()).toEqual([]);
    deliver({ finalTranscript: 'late words', utterances: [] });
    await settle();
    expect(names()).toEqual(['update_recording_transcription']);
    expect(controller.recordings.value[0]).toMatchObject({ id: 'n', transcription: 'late words' });
    expect(controller.selectedId.value).toBe('other');
  });

  it('asks for no folder when the recording was finalised into one, and applies a suggestion at once when told to', async () => {
    const handlers: Record<string, Handler> = {
      update_recording_transcription: () => ({ ok: rec('n') }),
      suggest_title_from_transcript: () => ({ ok: 'weekly_sync' }),
      rename_recording: () => ({ ok: rec('n', { title: 'weekly_sync' }) }),
      suggest_recording_folder: () => ({ ok: { folderPath: 'Clients/New', newFolderName: 'New', parentId: 'c' } }),
      folder_create: () => ({ ok: folder('new', 'New', 'c') }),
      recordings_move: () => ({ ok: 1 }),
    };
    const known = setup(handlers, { aiCoach: COACH_ON });
    known.controller.folders.value = [folder('c', 'Clients')];
    known.controller.hooks.liveTranscript = live('some words');
    known.controller.recordingSaved(rec('n', { folderId: 'c' }));
    await settle();
    expect(known.names()).not.toContain('suggest_recording_folder');
    expect(known.controller.recordings.value[0]?.title).toBe('weekly_sync');
    restore?.();

    const auto = setup(handlers, { aiCoach: COACH_ON, folders: { autoApplySuggestion: true } });
    auto.controller.folders.value = [folder('c', 'Clients')];
    auto.controller.hooks.liveTranscript = live('some words');
    auto.controller.recordingSaved(rec('n'));
    await settle(10);
    const sent = auto.calls().filter((c) => ['folder_create', 'recordings_move'].includes(c.cmd));
    expect(sent).toEqual([
      { cmd: 'folder_create', args: { name: 'New', parentId: 'c', color: null, knowledgeProjectId: null } },
      { cmd: 'recordings_move', args: { ids: ['n'], folderId: 'new' } },
    ]);
    expect(auto.controller.recordings.value[0]?.folderId).toBe('new');
    expect(auto.toasts).toContainEqual(['success', 'Moved to Clients/New']);
    expect(auto.controller.pendingSuggestions.value).toEqual([]);
  });
});

describe('meeting summary', () => {
  it('transcribes first; a partial cloud transcript is saved and the dialog offers a retry', async () => {
    const { controller, calls, toasts, credits } = setup(
      {
        transcribe_audio_cloud: () => ({ ok: { text: 'first half', incomplete: { kind: 'Network' } } }),
        update_recording_transcription: () => ({ ok: rec('r', { transcription: 'first half' }) }),
      },
      { transcription: { provider: 'cloud' } },
    );
    const r = rec('r', { transcription: '   ' });
    controller.recordings.value = [r];
    controller.openSummary(r);
    await controller.generateSummary();
    expect(calls().map((c) => c.cmd)).toEqual(['transcribe_audio_cloud', 'update_recording_transcription']);
    expect(controller.recordings.value[0]?.transcription).toBe('first half');
    expect(controller.summary.value.mode).toBe('error');
    expect(controller.summary.value.error).toMatch(/^Transcription failed: Transcription stopped part-way: /);
    expect(toasts).toEqual([['error', 'Could not transcribe for the summary']]);
    expect(credits).toEqual(['refresh']);
  });

  it('generates from utterances with the raised time-out and says "regenerated" for a second summary', async () => {
    const summary = { content: '# new', createdAt: '2025-03-04T10:00:00+00:00', provider: 'openai', model: 'gpt-4o-mini' };
    const { controller, calls, toasts } = setup(
      { generate_meeting_summary: () => ({ ok: rec('r', { meetingSummary: summary }) }) },
      { aiCoach: COACH_ON },
    );
    const r = rec('r', {
      transcription: '',
      utterances: [{ speaker: 1, start: 0, end: 1, text: 'hi' }],
      meetingSummary: { content: 'old', createdAt: '2025-01-01T00:00:00+00:00', provider: 'openai' },
    });
    controller.recordings.value = [r];
    controller.openSummary(r);
    controller.closeSummary();
    await controller.generateSummary();
    expect(calls()).toEqual([
      {
        cmd: 'generate_meeting_summary',
        args: {
          recordingId: 'r',
          providerCfg: { kind: 'openai', apiKey: 'sk-test', model: 'gpt-4o-mini' },
          promptTemplate: DEFAULT_SUMMARY_TEMPLATE,
          timeoutMs: 90000,
        },
      },
    ]);
    expect(controller.summary.value).toMatchObject({ isOpen: true, mode: 'display', summary, error: null });
    expect(toasts).toEqual([['success', 'Summary regenerated']]);
  });

  it('reads a cloud AI code, marks the credits and shows the error', async () => {
    const { controller, toasts, credits } = setup(
      {
        cloud_device_token: () => ({ ok: 'token' }),
        generate_meeting_summary: () => ({ err: 'cloud_ai_error:no_credits' }),
      },
      { aiCoach: { enabled: true, provider: 'sonvale-cloud', timeoutMs: 0 } },
    );
    const r = rec('r', { transcription: 'words' });
    controller.openSummary(r);
    await controller.generateSummary();
    expect(credits).toEqual(['exhausted']);
    expect(controller.summary.value.mode).toBe('error');
    expect(toasts[0]?.[0]).toBe('error');
    expect(toasts[0]?.[1]).toBe(`Could not generate the summary: ${controller.summary.value.error}`);
    expect(controller.summary.value.error).not.toContain('cloud_ai_error');
  });

  it('opens by itself once per mode when a recording is selected', () => {
    const { controller } = setup({});
    controller.recordings.value = [rec('r')];
    controller.select('r');
    expect(controller.summary.value).toMatchObject({ isOpen: true, mode: 'prompt' });
    controller.closeSummary();
    controller.select('r');
    expect(controller.summary.value.isOpen).toBe(false);
  });
});

describe('import, retitle and file transcription', () => {
  it.each([
    ['an empty transcription document', {}, true],
    ['autoTranscribe true', { autoTranscribe: true }, true],
    ['autoTranscribe false', { autoTranscribe: false }, false],
  ])('imports and transcribes with %s: %s', async (_name, config, transcribes) => {
    const { controller, calls, toasts } = setup(
      {
        open_file_dialog: () => ({ ok: '/home/u/meeting.mp3' }),
        import_audio_file: () => ({ ok: rec('imp') }),
        get_transcription_config: () => ({ ok: config }),
        get_deepgram_api_key: () => ({ ok: 'dg' }),
        transcribe_audio: () => ({ ok: 'spoken words' }),
        update_recording_transcription: () => ({ ok: rec('imp', { transcription: 'spoken words' }) }),
      },
      { transcription: { provider: 'own' } },
    );
    await controller.importAudio();
    const sent = calls();
    expect(sent[0]).toMatchObject({ cmd: 'open_file_dialog', args: { multiple: false, directory: false } });
    expect(sent[1]).toEqual({ cmd: 'import_audio_file', args: { sourcePath: '/home/u/meeting.mp3' } });
    expect(controller.selectedId.value).toBe('imp');
    expect(sent.some((c) => c.cmd === 'transcribe_audio')).toBe(transcribes);
    expect(toasts.slice(0, 2)).toEqual([
      ['info', 'Importando audio…'],
      ['success', 'Audio importado'],
    ]);
    if (transcribes) {
      expect(controller.recordings.value[0]?.transcription).toBe('spoken words');
      expect(controller.transcriptionLog.value.map((e) => e.phase)).toEqual(['complete', 'request']);
    }
  });

  it('says why nothing opened when the desktop has no file dialog', async () => {
    const { controller, toasts } = setup({ open_file_dialog: () => ({ err: 'no desktop dialog in headless mode' }) });
    await controller.importAudio();
    expect(toasts).toEqual([['error', 'Could not import: no desktop dialog in headless mode']]);
  });

  it('reports a missing local model with its own words and logs the failure', async () => {
    const { controller, toasts } = setup(
      { transcribe_audio_local: () => ({ err: 'local-stt:no-model' }) },
      { transcription: { provider: 'local' } },
    );
    await controller.transcribe(rec('r'));
    expect(toasts).toEqual([['error', 'Download a transcription model first: Settings > Transcription.']]);
    expect(controller.transcribing.value).toBe(false);
    expect(controller.transcriptionLog.value[0]).toMatchObject({ level: 'error', phase: 'error', recordingId: 'r' });
  });

  it.each([
    ['ab', false],
    ['budget_review', true],
  ])('retitles with the answer %j: %s', async (answer, renames) => {
    const { controller, names } = setup({
      suggest_title_from_transcript: () => ({ ok: answer }),
      rename_recording: () => ({ ok: rec('r', { title: answer }) }),
    });
    controller.recordings.value = [rec('r', { transcription: ' the budget ' })];
    await controller.retitle(controller.recordings.value[0]!);
    expect(names().includes('rename_recording')).toBe(renames);
    expect(controller.retitling.value).toBe(false);
  });
});
