import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_STATE } from '../../../lib/capture/modes';
import { ConsultationSetup, type ConsultationSetupProps } from './ConsultationSetup';
import { FooterDock } from './FooterDock';
import { DENSITY_STORAGE_KEY } from './layout';
import { WikiPicker, type WikiPickerProps } from './WikiPicker';

let container: HTMLElement;
beforeEach(() => {
  window.localStorage.clear();
  container = document.createElement('div');
  document.body.append(container);
});
afterEach(() => {
  render(null, container);
  container.remove();
});

const projects = [
  { id: 'a', name: 'Sales', color: '#f00', documentCount: 1, prompt: 'Quote prices.' },
  { id: 'b', name: 'Support', color: '#0f0', documentCount: 3 },
  { id: 'c', name: 'HR', color: '#00f', documentCount: 0 },
];

const keydown = (target: Element, key: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });

describe('WikiPicker', () => {
  const show = (over: Partial<WikiPickerProps> = {}) => {
    const props: WikiPickerProps = { projects, selectedId: null, onChange: vi.fn(), onManage: vi.fn(), ...over };
    act(() => render(<WikiPicker {...props} />, container));
    return props;
  };
  const trigger = () => container.querySelector('.wiki-picker__trigger') as HTMLButtonElement;
  const search = () => container.querySelector('[role="combobox"]') as HTMLInputElement;
  const options = () => [...container.querySelectorAll('[role="option"]')].map((o) => o.querySelector('.wiki-picker__name')?.textContent);
  const active = () => container.querySelector('[role="option"][data-active="true"] .wiki-picker__name')?.textContent;
  const type = (text: string) =>
    act(() => {
      search().value = text;
      search().dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('names the choice with its documents and folder state', () => {
    show();
    expect(trigger().textContent).toContain('No wiki');
    expect(trigger().textContent).toContain('The Tavrel will not use your documents');
    show({ selectedId: 'b', folders: { folders: [{ status: 'watching', documentCount: 2 }], error: null } });
    expect(trigger().textContent).toContain('Support3 documents · Wiki up to date · 2 in folders');
  });

  it('searches, wraps with the arrows and chooses with Enter, focus back on the trigger', () => {
    const props = show({ selectedId: 'a' });
    act(() => trigger().click());
    expect(document.activeElement).toBe(search());
    expect(options()).toEqual(['No wiki', 'Sales', 'Support', 'HR']);
    expect(container.querySelector('[aria-selected="true"] .wiki-picker__name')?.textContent).toBe('Sales');
    keydown(search(), 'ArrowUp');
    expect(active()).toBe('HR');
    keydown(search(), 'ArrowDown');
    expect(active()).toBe('No wiki');
    type('zzz');
    expect(options()).toEqual(['No wiki']);
    expect(container.textContent).toContain('No wikis match that name.');
    keydown(search(), 'ArrowDown');
    expect(active()).toBe('No wiki');
    type(' s');
    expect(options()).toEqual(['No wiki', 'Sales', 'Support']);
    keydown(search(), 'ArrowDown');
    keydown(search(), 'ArrowDown');
    keydown(search(), 'Enter');
    expect(props.onChange).toHaveBeenCalledWith('b');
    expect(search()).toBeNull();
    expect(document.activeElement).toBe(trigger());
  });

  it('closes on Escape, chooses by Space on an option, and hands over to manage', () => {
    const props = show();
    act(() => trigger().click());
    keydown(search(), 'Escape');
    expect(search()).toBeNull();
    expect(document.activeElement).toBe(trigger());
    act(() => trigger().click());
    keydown(container.querySelectorAll('[role="option"]')[3] as Element, ' ');
    expect(props.onChange).toHaveBeenCalledWith('c');
    act(() => trigger().click());
    act(() => (container.querySelector('.wiki-picker__manage') as HTMLButtonElement).click());
    expect(props.onManage).toHaveBeenCalledOnce();
    expect(search()).toBeNull();
  });

  it('closes when it becomes disabled', () => {
    show();
    act(() => trigger().click());
    show({ disabled: true });
    expect(search()).toBeNull();
    expect(trigger().disabled).toBe(true);
  });
});

describe('ConsultationSetup', () => {
  const show = (over: Partial<ConsultationSetupProps> = {}) => {
    const props: ConsultationSetupProps = {
      projects,
      projectId: 'a',
      onProjectChange: vi.fn(),
      onManageKnowledge: vi.fn(),
      ragEnabled: true,
      document: '',
      draft: '',
      onDraftChange: vi.fn(),
      onApply: vi.fn(),
      ...over,
    };
    act(() => render(<ConsultationSetup {...props} />, container));
    return props;
  };
  const status = () => container.querySelector('[data-testid="consultation-status"]')?.textContent;
  const apply = () => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Use these instructions') as HTMLButtonElement;

  it.each([
    ['', '', 'No general instructions are applied.', true],
    ['Be brief', 'Be brief', 'These instructions are in use.', true],
    ['Be brief', 'Be short', 'There are pending changes; they are not used in requests yet.', false],
  ])('in force %j, draft %j: %s', (inForce, draft, text, disabled) => {
    show({ document: inForce, draft });
    expect(status()).toBe(`${text} They are kept during this Sonvale session.`);
    expect(apply().disabled).toBe(disabled);
  });

  it("applies the working copy and shows the wiki's own instructions", () => {
    const props = show({ draft: 'Cite sources' });
    act(() => apply().click());
    expect(props.onApply).toHaveBeenCalledWith('Cite sources');
    expect(container.textContent).toContain('Wiki instructions · Sales');
    expect((container.querySelector('[aria-label="Instructions of the selected wiki"]') as HTMLTextAreaElement).value).toBe('Quote prices.');
    show({ ragEnabled: false, projectId: 'b' });
    expect(container.textContent).toContain('Wiki instructions · Support (inactive)');
    expect(container.textContent).toContain('The wiki is off in Settings.');
    expect((container.querySelector('[aria-label="Instructions of the selected wiki"]') as HTMLTextAreaElement).value).toBe(
      'This wiki has no instructions of its own.',
    );
  });
});

describe('FooterDock', () => {
  const show = (view: 'meeting' | 'consultation' | 'knowledge' = 'meeting', onOpenPalette = vi.fn()) => {
    act(() =>
      render(
        <FooterDock
          view={view}
          state={IDLE_STATE}
          elapsed={signal(0)}
          analyser={null}
          streaming={false}
          unavailable={false}
          unavailableReason={null}
          onToggle={() => Promise.resolve()}
          onPause={vi.fn()}
          onResume={vi.fn()}
          onConfigureAudio={vi.fn()}
          onOpenPalette={onOpenPalette}
        />,
        container,
      ),
    );
    return onOpenPalette;
  };
  const dock = () => container.querySelector('.footer-dock') as HTMLElement;

  it('reads, flips and stores the density; an unknown value is comfortable', () => {
    window.localStorage.setItem(DENSITY_STORAGE_KEY, 'dense');
    show();
    expect(dock().dataset.density).toBe('comfortable');
    const toggle = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Use compact bar') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    act(() => toggle.click());
    expect(dock().dataset.density).toBe('compact');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    expect(window.localStorage.getItem(DENSITY_STORAGE_KEY)).toBe('compact');
  });

  it('closes the options menu on Escape with focus on its summary, and opens the palette', () => {
    const onOpenPalette = show();
    const details = container.querySelector('details') as HTMLDetailsElement;
    details.open = true;
    keydown(details.querySelector('button') as Element, 'Escape');
    expect(details.open).toBe(false);
    expect(document.activeElement).toBe(details.querySelector('summary'));
    details.open = true;
    act(() => ([...details.querySelectorAll('button')].find((b) => b.textContent === 'Open command palette') as HTMLButtonElement).click());
    expect(onOpenPalette).toHaveBeenCalledOnce();
    expect(details.open).toBe(false);
  });

  it.each([
    ['meeting', 'Ready to record', 'Start recording'],
    ['consultation', 'Consultation without recording', 'Start recording'],
    ['knowledge', 'Wikis', undefined],
  ] as const)('idle in the %s view says %s', (view, title, start) => {
    show(view);
    expect(container.querySelector('[data-testid="dock-state"]')?.textContent).toBe(title);
    expect([...container.querySelectorAll('.capture-dock__button')].map((b) => b.textContent)[0]).toBe(start);
  });
});
