// Holds the page's command wrappers against the back end's list of commands
// (commands.manifest.json, written from the router): every command a wrapper
// sends must exist there and, once the back end declares its keys, carry
// exactly those keys. The wrappers are found by walking the exports of the
// domain files, so a new one is checked without being listed here.

import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { installPageBridge, type SentCall } from '../../test/fakeBridge';
import manifestFile from './commands.manifest.json';

interface ManifestEntry {
  name: string;
  mode: 'task' | 'immediate';
  /** null while the command has not declared its keys; absent for a raw-body-only command. */
  args?: string[] | null;
  body?: 'raw';
  headers?: string[];
}

const manifest = new Map((manifestFile.commands as ManifestEntry[]).map((entry) => [entry.name, entry]));

// Commands the page already names but the back end has not built yet, by the
// area they wait for. An entry goes once the back end registers its command.
const awaitingBackEnd: Record<string, readonly string[]> = {};

const areaOf = new Map(
  Object.entries(awaitingBackEnd).flatMap(([area, commands]) => commands.map((command) => [command, area] as const)),
);

// Every parameter of a wrapper gets a value, so that its optional keys go out
// too; these wrappers need values of a particular shape instead.
const PLACEHOLDER_ARGUMENTS: unknown[] = Array(8).fill('x');
const argumentsFor: Record<string, unknown[]> = {
  'CaptureApi.writeAudioChunk': ['s', new Uint8Array([1, 2])],
  'LocalSttApi.transcribeWindow': [new Int16Array([1]), 'en'],
  'CopilotApi.suggestTitleFromTranscript': ['t', { model: 'm', cloud: true }],
};

const domainModules = import.meta.glob<Record<string, unknown>>(['./*.ts', '!./*.test.ts', '!./index.ts'], {
  eager: true,
});
const domainSources = import.meta.glob<string>(['./*.ts', '!./*.test.ts', '!./index.ts'], {
  eager: true,
  query: '?raw',
  import: 'default',
});

type Fn = (...args: unknown[]) => unknown;

interface Candidate {
  /** "CaptureApi.writeAudioChunk", or the name of an exported function. */
  name: string;
  fn: Fn;
  /** A member of an exported API object, which must send a command or subscribe to an event. */
  isApiMember: boolean;
}

function isClass(value: Fn): boolean {
  return /^class\b/.test(Function.prototype.toString.call(value));
}

function candidates(): Candidate[] {
  const found: Candidate[] = [];
  for (const module of Object.values(domainModules)) {
    for (const [exportName, value] of Object.entries(module)) {
      if (typeof value === 'function') {
        if (!isClass(value as Fn)) found.push({ name: exportName, fn: value as Fn, isApiMember: false });
      } else if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
        for (const [member, fn] of Object.entries(value)) {
          if (typeof fn !== 'function') continue;
          found.push({ name: `${exportName}.${member}`, fn: fn as Fn, isApiMember: true });
        }
      }
    }
  }
  return found;
}

/**
 * Runs a wrapper until it settles or stalls, and returns what it threw. The
 * fake server answers JSON calls on a microtask, so a wrapper still waiting
 * after a timer tick waits for good (a raw-body call, which it leaves alone).
 */
async function settle(run: () => unknown): Promise<unknown> {
  let error: unknown;
  const settled = (async () => {
    try {
      await run();
    } catch (thrown) {
      error = thrown;
    }
  })();
  await Promise.race([settled, new Promise((resolve) => setTimeout(resolve, 0))]);
  return error;
}

interface Observation {
  wrapper: string;
  calls: SentCall[];
  events: string[];
  error?: unknown;
}

const keySet = (keys: Iterable<string>): string => `{${[...keys].sort().join(', ')}}`;

/** What differs between the keys a wrapper sends and the keys the command declares, or null. */
function keyDifference(sent: string[], declared: string[]): string | null {
  const extra = sent.filter((key) => !declared.includes(key));
  const missing = declared.filter((key) => !sent.includes(key));
  if (extra.length === 0 && missing.length === 0) return null;
  const parts = [];
  if (extra.length > 0) parts.push(`sends undeclared ${keySet(extra)}`);
  if (missing.length > 0) parts.push(`leaves out ${keySet(missing)}`);
  return `${parts.join(' and ')} (sends ${keySet(sent)}, the back end declares ${keySet(declared)})`;
}

/** The problem with one call against the manifest, or null when it fits. */
function checkCall(wrapper: string, call: SentCall): string | null {
  const entry = manifest.get(call.cmd);
  const where = `${wrapper} -> "${call.cmd}"`;
  if (!entry) {
    return areaOf.has(call.cmd)
      ? null
      : `${where}: the back end has no such command (if it is still to be built, add it to awaitingBackEnd)`;
  }
  if ('headers' in call) {
    if (entry.body !== 'raw') {
      if (!entry.args) return null; // not declared yet
      return `${where}: sends a raw body, the back end expects JSON arguments ${keySet(entry.args)}`;
    }
    const difference = keyDifference(Object.keys(call.headers), entry.headers ?? []);
    return difference && `${where}: headers: ${difference}`;
  }
  // A command that takes both forms lists its keys beside its headers.
  if (entry.body === 'raw' && entry.args === undefined) {
    return `${where}: sends JSON arguments, the back end expects a raw body`;
  }
  if (!entry.args) return null; // keys not declared yet
  const difference = keyDifference(Object.keys(call.args), entry.args);
  return difference && `${where}: ${difference}`;
}

describe('the page wrappers against the back end command list', () => {
  let page: ReturnType<typeof installPageBridge>;
  const observations: Observation[] = [];
  const sent = new Set<string>();

  beforeAll(async () => {
    page = installPageBridge();
    const subscribe = vi.spyOn(page.bridge, 'subscribeEvent');
    for (const { name, fn, isApiMember } of candidates()) {
      const callsBefore = page.socket().sentCalls().length;
      const subscribedBefore = subscribe.mock.calls.length;
      const error = await settle(() => fn(...(argumentsFor[name] ?? PLACEHOLDER_ARGUMENTS)));
      const calls = page.socket().sentCalls().slice(callsBefore);
      const events = subscribe.mock.calls.slice(subscribedBefore).map(([event]) => event);
      // An exported function that sends nothing is a helper, not a wrapper.
      if (isApiMember || calls.length > 0) observations.push({ wrapper: name, calls, events, error });
      for (const call of calls) sent.add(call.cmd);
    }
  });

  afterAll(() => page.restore());

  it('could call every wrapper of the API objects', () => {
    const problems = observations
      .filter(({ calls, events }) => calls.length === 0 && events.length === 0)
      .map(({ wrapper, error }) => {
        const thrown = error === undefined ? '' : ` (it threw: ${String(error)})`;
        return `${wrapper}: sent no command${thrown}; give it arguments in argumentsFor`;
      });
    expect(problems).toEqual([]);
  });

  it('sends only commands the back end lists, with the keys it declares', () => {
    const problems = observations.flatMap(({ wrapper, calls }) =>
      calls.map((call) => checkCall(wrapper, call)).filter((problem) => problem !== null),
    );
    expect(problems).toEqual([]);
  });

  it('lists as awaited only commands the back end lacks and a wrapper sends', () => {
    const problems = [...areaOf].flatMap(([command, area]) => {
      if (manifest.has(command)) return [`"${command}" (${area}) is in the back end now: take it off awaitingBackEnd`];
      if (!sent.has(command)) return [`"${command}" (${area}) is sent by no wrapper: take it off awaitingBackEnd`];
      return [];
    });
    expect(problems).toEqual([]);
  });

  it('sent every command that a domain file names', () => {
    // A backstop for a wrapper that stops before sending when given placeholder
    // arguments: the walk above cannot tell an exported one from a helper.
    const problems = Object.entries(domainSources).flatMap(([file, source]) =>
      [...source.matchAll(/\bcallCommand(?:<[^()]*?>)?\(\s*(['"`])([^'"`]+)\1/g)]
        .map((match) => match[2] as string)
        .filter((command) => !sent.has(command))
        .map((command) => `${file} names "${command}" but no call sent it; give its wrapper arguments in argumentsFor`),
    );
    expect(problems).toEqual([]);
  });
});
