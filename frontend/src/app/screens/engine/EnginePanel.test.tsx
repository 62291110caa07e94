import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../../../test/pointerEvents';
import { answerCommands, click, findButton as button, settle, type CommandHandler } from '../../../test/dom';
import { EnginePanel } from './EnginePanel';

let container: HTMLElement;
let bridge: ReturnType<typeof answerCommands>;
let handlers: Record<string, CommandHandler>;

const commands = () => bridge.commands();
const argsOf = (cmd: string) => bridge.argsOf(cmd);

const onPreferred = vi.fn();

async function mount(preferredModel: string | null = null) {
  await act(() =>
    render(<EnginePanel preferredModel={preferredModel} onPreferredModelChange={onPreferred} />, container),
  );
  await settle();
}

const running = { state: 'running', port: 41234, model: 'phi4:14b', models: [] };
const partialRuntime = {
  port: 41234,
  model: 'phi4:14b',
  onGpu: true,
  gpuMode: 'partial',
  gpuPercent: 60,
  diagnostic: '40% of the model runs on the CPU',
  sizeVram: 1,
  size: 2,
};
const models = [
  { name: 'phi4:14b', sizeBytes: 9_100_000_000, modifiedAt: null },
  { name: 'qwen2.5:3b', sizeBytes: 1536, modifiedAt: null },
];

beforeEach(() => {
  onPreferred.mockReset();
  handlers = {};
  bridge = answerCommands(handlers);
  container = document.createElement('div');
  document.body.append(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
  bridge.restore();
});

describe('engine panel', () => {
  it('shows a failed first status with a way to retry', async () => {
    handlers.engine_status = () => ({ err: 'status: connection refused' });
    await mount();
    expect(container.textContent).toContain('Loading engine status…');
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('✕ status: connection refused');
    handlers.engine_status = () => ({ ok: { state: 'notInstalled' } });
    await click(button('Try again'));
    expect(container.textContent).toContain('Not installed · needs an initial download');
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('downloads the default model in order; a failed warm-up only logs', async () => {
    let state: object = { state: 'installed', models: [] };
    handlers.engine_status = () => ({ ok: state });
    handlers.engine_start = () => ({ ok: 41234 });
    handlers.engine_warmup = () => {
      state = running;
      return { err: 'warmup http: timed out' };
    };
    handlers.engine_installed_models = () => ({ ok: models });
    handlers.engine_runtime_info = () => ({ ok: { ...partialRuntime, gpuMode: 'gpu', gpuPercent: 100 } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount();

    await click(button('Download qwen2.5:3b-instruct-q4_K_M'));
    const model = { model: 'qwen2.5:3b-instruct-q4_K_M' };
    expect(commands().filter((cmd) => !/status|runtime_info|installed_models/.test(cmd))).toEqual([
      'engine_start',
      'engine_pull_model',
      'engine_set_model',
      'engine_warmup',
    ]);
    expect(argsOf('engine_pull_model')).toEqual([model]);
    expect(argsOf('engine_set_model')).toEqual([model]);
    expect(warn).toHaveBeenCalledWith('warmup failed (non-fatal):', 'warmup http: timed out');
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(container.querySelector('[data-testid="engine-subline"]')?.textContent).toBe(
      '• running  — port 41234 · phi4:14b GPU 100%',
    );
  });

  it('stops the download at the first failure and shows it unchanged', async () => {
    handlers.engine_status = () => ({ ok: { state: 'installed', models: [] } });
    handlers.engine_pull_model = () => ({ err: 'pull http: 500 Internal Server Error' });
    await mount('llama3:8b');
    await click(button('Download llama3:8b'));
    expect(commands()).not.toContain('engine_set_model');
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('✕ pull http: 500 Internal Server Error');
    expect(button('Download llama3:8b')?.hasAttribute('disabled')).toBe(false);
  });

  it('draws a progress bar only for a total above 0', async () => {
    handlers.engine_status = () => ({ ok: { state: 'notInstalled' } });
    await mount();
    const progress = (payload: object) =>
      act(() => bridge.socket().receive({ event: 'engine:model-progress', payload }));
    await progress({ kind: 'model', label: 'pulling manifest', downloaded: 10, total: 0 });
    expect(container.querySelector('[data-testid="engine-progress"]')).toBeNull();
    await progress({ kind: 'runtime', label: 'ollama-linux-amd64.tgz', downloaded: 1536, total: 3072 });
    const bar = container.querySelector('[data-testid="engine-progress"]');
    expect(bar?.textContent).toBe('ollama-linux-amd64.tgz1.5 KB / 3.0 KB · 50%');
    expect((bar?.querySelector('.eng-progress__fill') as HTMLElement).style.width).toBe('50%');
  });

  describe('running', () => {
    beforeEach(() => {
      handlers.engine_status = () => ({ ok: running });
      handlers.engine_runtime_info = () => ({ ok: partialRuntime });
      handlers.engine_installed_models = () => ({ ok: models });
    });

    it('shows placement, the warning and the downloaded models', async () => {
      await mount('qwen2.5:3b');
      expect(container.querySelector('[data-testid="engine-placement"]')?.textContent).toBe('Partial GPU 60%');
      expect(container.querySelector('.eng-warning')?.textContent).toContain('40% of the model runs on the CPU');
      expect(container.textContent).toContain('Downloaded models · 2');
      expect(container.textContent).toContain('active: phi4:14b');
      const rows = [...container.querySelectorAll('.eng-model')].map((row) => row.textContent);
      expect(rows[0]).toContain('8.5 GBloaded');
      expect(rows[1]).toContain('1.5 KBpreferred');
      await click(container.querySelectorAll('.eng-model__use')[1]);
      expect(onPreferred).toHaveBeenCalledWith('qwen2.5:3b');
      expect(commands()).not.toContain('engine_pull_model');
    });

    it('hides the list and pill when their commands fail', async () => {
      handlers.engine_runtime_info = () => ({ err: 'ps failed' });
      handlers.engine_installed_models = () => ({ err: 'tags failed' });
      await mount();
      expect(container.querySelector('[data-testid="engine-placement"]')).toBeNull();
      expect(container.querySelector('.eng-models')).toBeNull();
      expect(container.querySelector('[role="alert"]')).toBeNull();
    });

    it('deletes a model only after confirmation', async () => {
      await mount();
      await click(button('Delete qwen2.5:3b'));
      const dialog = () => document.querySelector('[role="alertdialog"]');
      expect(dialog()?.textContent).toContain('Delete "qwen2.5:3b" (1.5 KB)?\nThis will free up disk space.');
      await click(button('Cancel'));
      expect(commands()).not.toContain('engine_delete_model');
      await click(button('Delete qwen2.5:3b'));
      await click(dialog()?.querySelector('.button--danger') ?? undefined);
      expect(argsOf('engine_delete_model')).toEqual([{ model: 'qwen2.5:3b' }]);
    });

    it('keeps zeros and the warning sign when a test fails', async () => {
      handlers.engine_benchmark = () => ({ err: 'benchmark http: model not found' });
      await mount();
      await click(button('Test phi4:14b'));
      const panel = container.querySelector('[data-testid="engine-benchmark"]');
      expect(panel?.textContent).toContain('⏱ first token 0 ms');
      expect(panel?.textContent).toContain('total 0.0 s');
      expect(panel?.textContent).toContain('0.0 tok/s');
      expect(panel?.querySelector('pre')?.textContent).toBe('⚠ benchmark http: model not found');
      expect(container.querySelector('[role="alert"]')?.textContent).toBe('✕ benchmark http: model not found');
      await click(button('close ✕'));
      expect(container.querySelector('[data-testid="engine-benchmark"]')).toBeNull();
    });

    it('shows a benchmark result', async () => {
      handlers.engine_benchmark = () => ({
        ok: { model: 'phi4:14b', firstTokenMs: 400, totalMs: 900, tokenCount: 3, tokensPerSec: 6, output: '' },
      });
      await mount();
      await click(button('Test phi4:14b'));
      const panel = container.querySelector('[data-testid="engine-benchmark"]');
      expect(panel?.textContent).toContain('400 ms');
      expect(panel?.textContent).toContain('total 0.9 s');
      expect(panel?.textContent).toContain('6.0 tok/s');
      expect(panel?.textContent).toContain('3 tokens');
      expect(panel?.querySelector('pre')?.textContent).toBe('(no response)');
    });

    it('stops without clearing an earlier error', async () => {
      handlers.engine_stop = () => ({ err: 'stop: busy' });
      await mount();
      await click(button('Stop engine'));
      expect(container.querySelector('[role="alert"]')?.textContent).toBe('✕ stop: busy');
    });
  });
});
