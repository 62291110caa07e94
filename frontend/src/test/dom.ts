// Small helpers for component tests: let answers arrive, find buttons by
// their accessible name, click, and answer the page's commands by name.

import { act } from 'preact/test-utils';
import { installPageBridge, type Reply } from './fakeBridge';

/** Lets pending answers and effects run. */
export const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

/** A button's accessible text: its label, else its text without decorations. */
export function accessibleName(element: Element): string {
  const label = element.getAttribute('aria-label');
  if (label !== null) return label;
  const copy = element.cloneNode(true) as Element;
  copy.querySelectorAll('[aria-hidden="true"]').forEach((node) => node.remove());
  return copy.textContent?.trim() ?? '';
}

export function findButton(name: string): HTMLButtonElement | undefined {
  return [...document.querySelectorAll('button')].find((element) => accessibleName(element) === name);
}

export async function click(element: Element | null | undefined): Promise<void> {
  if (!element) throw new Error('no such element');
  await act(() => (element as HTMLElement).click());
  await settle();
}

export type CommandHandler = (args: Record<string, unknown>) => Reply | undefined;

/**
 * The page's bridge, answering each command by its handler (null for the
 * others). A handler that returns undefined leaves the call unanswered; it
 * is kept in `held` for the test to answer later.
 */
export function answerCommands(handlers: Record<string, CommandHandler>) {
  const held: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  const bridge = installPageBridge(({ id, cmd, args }) => {
    const handler = handlers[cmd];
    const callArgs = (args ?? {}) as Record<string, unknown>;
    if (!handler) return { ok: null };
    const reply = handler(callArgs);
    if (reply === undefined) held.push({ id, cmd, args: callArgs });
    return reply;
  });
  const argsOf = (cmd: string) =>
    bridge
      .socket()
      .sentCalls()
      .filter((call) => call.cmd === cmd)
      .map((call) => ('args' in call ? call.args : {}));
  const commands = () =>
    bridge
      .socket()
      .sentCalls()
      .map((call) => call.cmd);
  return { ...bridge, held, argsOf, commands };
}
