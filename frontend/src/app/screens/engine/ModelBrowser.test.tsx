import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../../../test/pointerEvents';
import { answerCommands, type CommandHandler } from '../../../test/dom';
import { ModelBrowser } from './ModelBrowser';

let container: HTMLElement;
let bridge: ReturnType<typeof answerCommands>;
let handlers: Record<string, CommandHandler>;
const onPick = vi.fn();
const onClose = vi.fn();

const tag = (size: string, verdict: string) => ({
  paramsB: 7,
  size,
  minRamMb: 6144,
  minVramMb: 5000,
  fit: { verdict, note: `fits ${size}` },
});
const entry = (name: string, tags: object[], extra: object = {}) => ({
  name,
  summary: `${name} model`,
  capabilities: ['tools'],
  tags: [],
  pullCountDisplay: '12.3M',
  pullCount: 1,
  tagsWithFit: tags,
  bestTag: (tags[0] as { size?: string } | undefined)?.size ?? null,
  recommendationLabel: 'likely GPU',
  recommendationReason: 'it should load on the GPU',
  sortScore: 1,
  ...extra,
});
const registry = [
  entry('qwen2.5', [tag('7b', 'gpu'), tag('72b', 'tooBig')]),
  entry('phi4', [tag('14b', 'cpu')]),
  entry('bare', []),
];
const system = { gpuName: 'Radeon 780M', vramMb: 8192, vramAvailableMb: 6000, totalRamMb: 32768, availableRamMb: 20000 };

/** Lets answers arrive and timers up to `ms` run. */
const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const argsOf = (cmd: string) => bridge.argsOf(cmd);

async function type(selector: string, text: string) {
  const input = container.querySelector(selector) as HTMLInputElement;
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function mount(preferredModel = 'qwen2.5:3b-instruct-q4_K_M') {
  await act(() =>
    render(
      <ModelBrowser preferredModel={preferredModel} libraryBase="http://127.0.0.1:4567" onPick={onPick} onClose={onClose} />,
      container,
    ),
  );
  await advance();
}

const names = () => [...container.querySelectorAll('[data-testid="mb-entry"] .mb-entry__name')].map((e) => e.textContent);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  onPick.mockReset();
  onClose.mockReset();
  handlers = {
    engine_system_info: () => ({ ok: system }),
    engine_registry: () => ({ ok: registry }),
  };
  bridge = answerCommands(handlers);
  container = document.createElement('div');
  document.body.append(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
  bridge.restore();
  vi.useRealTimers();
});

describe('model browser', () => {
  it('loads the machine and the ranked list, and picks without downloading', async () => {
    await mount();
    expect(argsOf('engine_registry')).toEqual([{ vramOverrideMb: null, forceRefresh: false }]);
    expect(container.querySelector('[data-testid="mb-machine"]')?.textContent?.trim()).toBe(
      'Radeon 780M - 5.9 GB VRAM free of 8.0 GB · RAM 32 GB (20 GB free)',
    );
    expect(names()).toEqual(['qwen2.5', 'phi4']);
    const recommendations = [...container.querySelectorAll('.mb-rec')].map((card) => card.textContent);
    expect(recommendations[0]).toContain('balanced · GPU likely');
    expect(recommendations[1]).toContain('alternative · CPU');
    expect(container.querySelector('.mb-entry[data-active="true"] .mb-entry__name')?.textContent).toBe('qwen2.5');

    const chips = [...container.querySelectorAll('.mb-chip')] as HTMLButtonElement[];
    expect(chips.map((chip) => [chip.textContent, chip.disabled])).toEqual([
      ['7b · best - GPU likely', false],
      ['72b · too big', true],
      ['14b · best - CPU', false],
    ]);
    await act(() => chips[0]!.click());
    expect(onPick).toHaveBeenCalledWith('qwen2.5:7b');
    expect(bridge.socket().sentCalls().map((call) => call.cmd)).not.toContain('engine_pull_model');
  });

  it('shows entries without tags as "latest" only when the fits filter is off', async () => {
    await mount();
    await act(() => (container.querySelector('.mb-fits input') as HTMLInputElement).click());
    expect(names()).toEqual(['qwen2.5', 'phi4', 'bare']);
    const latest = [...container.querySelectorAll('.mb-chip')].find((chip) => chip.textContent === 'latest');
    await act(() => (latest as HTMLElement).click());
    expect(onPick).toHaveBeenCalledWith('bare');
  });

  it('applies the search 500 ms after the last keystroke and hides the recommendations', async () => {
    await mount();
    await type('.mb-search', 'ph');
    await advance(300);
    await type('.mb-search', 'phi');
    await advance(400);
    expect(names()).toEqual(['qwen2.5', 'phi4']);
    await advance(100);
    expect(names()).toEqual(['phi4']);
    expect(container.querySelector('.mb-rec')).toBeNull();
    await type('.mb-search', 'nothing-like-this');
    await advance(500);
    expect(container.querySelector('[data-testid="mb-list"]')?.textContent).toBe('Nothing matches "nothing-like-this"');
  });

  it('reloads with the VRAM override once typing stops; an empty field means none', async () => {
    await mount();
    await type('.mb-vram input', '-512');
    await advance(500);
    expect(argsOf('engine_registry').at(-1)).toEqual({ vramOverrideMb: 0, forceRefresh: false });
    expect(container.querySelector('[data-testid="mb-machine"]')?.textContent).toContain('-512 VRAM free');
    await act(() => [...container.querySelectorAll('button')].find((b) => b.textContent === 'reset')!.click());
    await advance(500);
    expect(argsOf('engine_registry').at(-1)).toEqual({ vramOverrideMb: null, forceRefresh: false });
  });

  it('forces a refresh from the library', async () => {
    await mount();
    const refresh = container.querySelector('[aria-label="Refresh"]') as HTMLButtonElement;
    expect(refresh.title).toBe('Refresh from 127.0.0.1:4567');
    await act(() => refresh.click());
    await advance();
    expect(argsOf('engine_registry').at(-1)).toEqual({ vramOverrideMb: null, forceRefresh: true });
    expect(refresh.disabled).toBe(false);
  });

  it('names the library host the engine actually reads', async () => {
    handlers.engine_library_base = () => ({ ok: 'http://127.0.0.1:9999' });
    handlers.engine_registry = () => undefined;
    await act(() => render(<ModelBrowser preferredModel="m" onPick={onPick} onClose={onClose} />, container));
    await advance();
    expect(container.querySelector('[data-testid="mb-list"]')?.textContent).toBe('Loading catalog from 127.0.0.1:9999...');
  });

  it('keeps the free tag usable after a failed load', async () => {
    handlers.engine_registry = () => ({ err: 'registry http: 503 Service Unavailable' });
    await mount();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      'Error: registry http: 503 Service UnavailableYou can still use the free tag below.',
    );
    const useThis = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Use this one')!;
    expect(useThis.disabled).toBe(true);
    await type('.mb-free', '  mistral:7b  ');
    const field = container.querySelector('.mb-free') as HTMLInputElement;
    await act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(onPick).toHaveBeenCalledWith('mistral:7b');
  });

  it('closes on Escape and on a click outside', async () => {
    await mount();
    await act(() => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
    const overlay = container.querySelector('.mb-overlay') as HTMLElement;
    await act(() => {
      overlay.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
