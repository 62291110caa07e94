import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLocale } from '../../../lib/i18n';
import type { CoachSuggestion, ElaborateResponse, RagSearchResult } from '../../../lib/copilot/types';
import { createLoopHarness } from '../../../lib/copilot/testHarness';
import { installPageBridge } from '../../../test/fakeBridge';
import { AnswerText } from './AnswerText';
import { CopilotPanel, type CopilotPanelProps } from './CopilotPanel';
import { SuggestionCard } from './SuggestionCard';

let container: HTMLElement;

beforeEach(async () => {
  await setLocale('en');
  container = document.createElement('div');
  document.body.append(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
});

const prices: RagSearchResult = {
  chunkId: 'c3',
  documentName: 'Prices.md',
  documentId: 'd1',
  sourcePath: '/w/Prices.md',
  chunkIndex: 3,
  text: 'Premium: 30 € per seat.',
  score: 0.12,
};

function renderInto(node: preact.ComponentChild) {
  act(() => render(node, container));
}

function button(label: string): HTMLButtonElement {
  const found = [...container.ownerDocument.querySelectorAll('button')].find(
    (element) => element.textContent?.trim() === label || element.getAttribute('aria-label') === label,
  );
  if (!found) throw new Error(`no button "${label}"`);
  return found as HTMLButtonElement;
}

describe('answer text', () => {
  it('keeps markup, links and images as text', () => {
    renderInto(<AnswerText text={'<img src=x onerror="alert(1)"> **<b>bold</b>** [a](javascript:x) ![i](y)'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('a')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('<b>bold</b>');
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it('numbers a verified citation, marks an unverified one, and opens the viewer at the source', () => {
    const other = { ...prices, chunkId: 'c9', documentName: 'Guide.md', documentId: 'd2', sourcePath: '/w/Guide.md', chunkIndex: 0 };
    renderInto(
      <div>
        <button type="button">opener before</button>
        <AnswerText text="Premium is 30 € [Prices.md#3], setup free [Prices.md#4]." sources={[other, prices]} />
      </div>,
    );
    const citation = button('Source 2: Prices.md, section 4');
    expect(citation.textContent).toBe('[2]');
    expect(citation.title).toBe('View source: Prices.md, section 4');
    expect(container.textContent).toContain('[Prices.md#4] (unverified)');
    expect(button('View sources (2 files)')).toBeTruthy();

    citation.focus();
    act(() => citation.click());
    const dialog = document.querySelector('[role="dialog"]') as HTMLElement;
    expect(dialog.textContent).toContain('Consulted sources');
    expect(dialog.textContent).toContain('2 fragments from 2 files');
    expect(dialog.querySelector('[data-selected]')?.textContent).toContain('Section 4');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close');

    // Tab stays inside: the close button is its only focusable element.
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    });
    expect(dialog.contains(document.activeElement)).toBe(true);
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(citation);
  });
});

describe('suggestion card', () => {
  const card = (fields: Partial<CoachSuggestion>): CoachSuggestion => ({
    id: 'r1',
    text: '',
    createdAt: 75 * 60_000,
    status: 'streaming',
    ...fields,
  });

  it.each([
    [card({}), false, '75:00', 'Writing', 'Preparing answer…'],
    [card({ status: 'cancelled' }), false, '75:00', 'Cancelled', 'No answer content.'],
    [card({ text: `**Ask** ${'x'.repeat(400)}`, status: 'complete' }), false, '75:00', 'Answer ready', `Ask ${'x'.repeat(176)}…`],
  ])('collapsed card %#', (value, expanded, time, status, preview) => {
    renderInto(<SuggestionCard card={value} latest={false} initiallyExpanded={expanded} />);
    expect(container.querySelector('.coach-card__time')?.textContent).toBe(time);
    expect(container.querySelector('.coach-card__status')?.textContent).toBe(status);
    expect(container.querySelector('.coach-card__preview')?.textContent).toBe(preview);
  });

  it('expands to the formatted text and disables copy while blank', () => {
    renderInto(<SuggestionCard card={card({ text: '- one\n- two' })} latest initiallyExpanded />);
    expect(container.querySelectorAll('li')).toHaveLength(2);
    expect(container.textContent).toContain('Latest');
    act(() => button('Collapse answer').click());
    expect(container.querySelector('.coach-card__preview')?.textContent).toBe('- one - two');
    renderInto(<SuggestionCard card={card({ id: 'r2' })} latest={false} initiallyExpanded={false} />);
    expect(button('Copy answer').disabled).toBe(true);
  });
});

describe('streamed card', () => {
  it('renders at most once per frame while 5,000 deltas arrive in a second', async () => {
    const h = createLoopHarness();
    try {
      await h.start();
      h.say('We need the price of the premium plan for fifty seats');
      void h.loop.triggerNow();
      await h.settle();
      let renders = 0;
      const Counted = ({ card }: { card: CoachSuggestion }) => {
        renders += 1;
        return <SuggestionCard card={card} latest initiallyExpanded />;
      };
      const Cards = () => (
        <>
          {h.loop.suggestions.value.map((card) => (
            <Counted key={card.id} card={card} />
          ))}
        </>
      );
      renderInto(<Cards />);
      renders = 0;
      let frames = 0;
      for (let i = 0; i < 5000; i += 1) {
        act(() => h.bridge.socket().receive({ event: 'coach:delta', payload: { type: 'delta', runId: 'run-1', text: 'x ' } }));
        if (i % 84 === 83) act(() => void (frames += h.frame()));
      }
      act(() => void (frames += h.frame()));
      expect(frames).toBeLessThanOrEqual(61);
      expect(renders).toBeLessThanOrEqual(frames);
      expect(container.querySelector('.coach-card p')?.textContent?.length).toBe(9999);
    } finally {
      h.dispose();
    }
  });
});

describe('copilot panel', () => {
  function props(changes: Partial<CopilotPanelProps> = {}): CopilotPanelProps {
    return {
      open: true,
      onToggle: vi.fn(),
      config: { enabled: true, provider: 'openai', providers: { openai: { apiKey: 'sk' } }, ragEnabled: true },
      suggestions: [],
      requests: [],
      logs: [],
      lastError: null,
      lastTriggerReason: null,
      paused: false,
      onTriggerNow: vi.fn(),
      onCancelPending: vi.fn(),
      onElaborate: vi.fn(),
      onTogglePause: vi.fn(),
      docContent: '',
      onDocChange: vi.fn(),
      isRecording: false,
      mode: 'meeting',
      onModeChange: vi.fn(),
      ...changes,
    };
  }

  const response: ElaborateResponse = {
    answer: 'It costs **30 €** [Prices.md#3].',
    rag: { projectId: 'p1', projectName: 'Sales', projectPrompt: null, query: 'price', context: 'ctx', hits: [prices] },
    toolSteps: [{ tool: 'wiki_grep', resultSummary: '3 matches' }, { tool: 'odd', resultSummary: 'x' }],
  };

  const typeQuestion = (text: string) => {
    const input = container.querySelector('#coach-question') as HTMLInputElement;
    act(() => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  const submit = async () => {
    await act(async () => {
      (container.querySelector('form.coach-question') as HTMLFormElement).dispatchEvent(
        new Event('submit', { bubbles: true, cancelable: true }),
      );
    });
  };

  it('asks in consultation, shows the answer with its details, and drops it when the instructions change', async () => {
    const onElaborate = vi.fn(() => Promise.resolve(response));
    const project = { id: 'p1', name: 'Sales' };
    const base = props({ mode: 'consultation', onElaborate, activeProject: project });
    renderInto(<CopilotPanel {...base} />);
    expect(container.textContent).toContain('Consult in Sales');
    typeQuestion('What does premium cost?');
    await submit();
    expect(onElaborate).toHaveBeenCalledWith('What does premium cost?', true);
    expect(container.textContent).toContain('Sales · Sources: 1 file');
    expect(container.querySelector('strong')?.textContent).toBe('30 €');
    act(() => button('Consultation details (advanced) · View').click());
    expect(container.textContent).toContain('score 0.120');
    expect(container.textContent).toContain('Wiki walkthrough · 2 queries');
    expect(container.textContent).toContain('Search text: 3 matches');
    expect(container.textContent).toContain('Wiki query: x');

    renderInto(<CopilotPanel {...base} docContent="Be brief" />);
    expect(container.querySelector('.coach-answer')).toBeNull();
    expect((container.querySelector('#coach-question') as HTMLInputElement).value).toBe('What does premium cost?');
  });

  it('drops an answer that arrives after the context changed', async () => {
    let resolve: (value: ElaborateResponse) => void = () => {};
    const onElaborate = vi.fn(() => new Promise<ElaborateResponse>((done) => (resolve = done)));
    const base = props({ mode: 'consultation', onElaborate });
    renderInto(<CopilotPanel {...base} />);
    typeQuestion('Anything?');
    await submit();
    expect(button('Consulting…').disabled).toBe(true);
    renderInto(<CopilotPanel {...base} isRecording />);
    await act(async () => resolve(response));
    expect(container.querySelector('.coach-answer')).toBeNull();
    expect(button('Ask').disabled).toBe(false);
  });

  it('shows a refused question as an error banner', async () => {
    const onElaborate = vi.fn(() => Promise.reject(new Error('Write a question or record a little of the conversation first.')));
    renderInto(<CopilotPanel {...props({ onElaborate })} />);
    act(() => button('Ask the Tavrel').click());
    expect(document.activeElement?.id).toBe('coach-question');
    typeQuestion('hi');
    await submit();
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('Write a question');
    act(() => {
      container.querySelector('#coach-question')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(container.querySelector('#coach-question')).toBeNull();
    expect(document.activeElement?.textContent).toBe('Ask the Tavrel');
  });

  it.each([
    [{ config: { enabled: true, provider: 'anthropic', providers: {} } }, 'Missing API key for Anthropic Claude. Settings → Tavrel.'],
    [{ lastError: 'boom' }, 'Error: boom'],
    [{ isRecording: true, lastTriggerReason: 'short-transcript' as const }, 'Speak a little more to get suggestions.'],
    [{ isRecording: true }, null],
    [{}, 'Start a recording to begin listening.'],
    [{ mode: 'consultation' as const }, 'Free consultation · not recording'],
  ])('diagnostic line %#', (changes, expected) => {
    renderInto(<CopilotPanel {...props(changes)} />);
    expect(container.querySelector('.coach-panel__diag')?.textContent ?? null).toBe(expected);
  });

  it('replaces the instructions with a template and loads them from a file, showing a refused file', async () => {
    const onDocChange = vi.fn();
    const bridge = installPageBridge((message) => {
      if (message.cmd === 'open_file_dialog') return { ok: '/tmp/notes.md' };
      if (message.cmd === 'read_text_file') return { err: 'File too large' };
      return { ok: null };
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      renderInto(<CopilotPanel {...props({ onDocChange })} />);
      act(() => button('Daily standup').click());
      expect(onDocChange).toHaveBeenCalledWith(expect.stringContaining('agile facilitator'));
      await act(async () => {
        button('From a file…').click();
        for (let i = 0; i < 10; i += 1) await Promise.resolve();
      });
      const sent = bridge.socket().sentCalls();
      expect(sent.find((call) => call.cmd === 'open_file_dialog')).toMatchObject({
        args: { multiple: false, directory: false, filters: [{ name: 'Markdown', extensions: ['md', 'markdown', 'txt'] }] },
      });
      expect(container.textContent).toContain('Could not read the file: File too large');
    } finally {
      bridge.restore();
    }
  });

  it('shows cards newest first, the activity with history, and toggles on Ctrl+Shift+K', () => {
    const onToggle = vi.fn();
    const now = Date.now();
    renderInto(
      <CopilotPanel
        {...props({
          onToggle,
          isRecording: true,
          suggestions: [
            { id: 'old', text: 'Older', createdAt: 1000, status: 'complete' },
            { id: 'new', text: 'Newer', createdAt: 9000, status: 'streaming' },
          ],
          requests: [
            { id: 'd', kind: 'decision', phase: 'complete', startedAt: now - 5000, finishedAt: now - 4000, message: 'Decided', model: 'orv', actionProbability: 0.91, actionThreshold: 0.8, decision: 'suggest', inputTokens: 10 },
            { id: 's', kind: 'suggestion', phase: 'generating', startedAt: now - 1000, message: 'Writing it' },
          ],
          logs: [{ ts: 1, level: 'warn', runId: 'abcdef123', message: '<b>log</b>' }],
        })}
      />,
    );
    expect([...container.querySelectorAll('.coach-card__time')].map((element) => element.textContent)).toEqual(['00:09', '00:01']);
    expect(container.querySelector('.coach-panel__status')?.textContent).toBe('Writing it');
    act(() => button('Activity').click());
    expect(container.textContent).toContain('Tavrel · Writing');
    act(() => button('View request history (2)').click());
    expect(container.textContent).toContain('orv · Suggest: 91 % · Threshold: 80 % · 10 in · — out');
    act(() => button('Technical logs').click());
    expect(container.textContent).toContain('backend trace · 1');
    expect(container.querySelector('.coach-log__run')?.textContent).toBe('abcdef');
    expect(container.querySelector('.coach-log__message b')).toBeNull();

    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'K', ctrlKey: true, shiftKey: true }));
    });
    expect(onToggle).toHaveBeenCalledTimes(1);
  });

  it('collapses to a strip with the newest message', () => {
    renderInto(
      <CopilotPanel
        {...props({ open: false, requests: [{ id: 'q', kind: 'question', phase: 'searching', startedAt: 1, message: 'Researching' }] })}
      />,
    );
    expect(container.querySelector('.coach-strip__label')?.textContent).toBe('tavrel · Researching');
    expect(button('Show Tavrel').title).toBe('Show Tavrel (Ctrl+Shift+K)');
  });
});
