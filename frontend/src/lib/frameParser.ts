// Parsing large bridge frames on a worker thread.
//
// Handing a parsed value from a worker to the page costs about as much as
// parsing it again when the value holds many long lists of numbers (a
// library's waveform peaks): every number is a cloned heap value. So the
// worker moves each such list into one Float64Array (exact for any number
// JSON can hold), transfers its buffer, and sends along the object and key
// each list came from; the page puts plain arrays back in their places.
// Structured cloning keeps references within one message, so the objects in
// `parents` are the very objects inside `root`.

/** Number lists at least this long travel in the shared buffer. */
export const PACKED_MIN_LENGTH = 16;

export interface PackedValue {
  /** The parsed value inside a holder, so that the root itself may be a packed list. */
  holder: { root: unknown };
  /** Where each packed list goes: `parents[i][keys[i]]`. */
  parents: object[];
  keys: (string | number)[];
  /** List `i` is `numbers[offsets[i]]` up to `numbers[offsets[i + 1]]`. */
  offsets: Uint32Array;
  numbers: Float64Array;
}

/**
 * Takes the long number lists out of a freshly parsed value (in place: each
 * is replaced by null) and packs them into one buffer. The walk keeps its own
 * stack, since JSON may nest deeper than the call stack goes. Each list is
 * checked and copied in the same pass: on a large library this runs once, in
 * a fresh worker, mostly before its code is optimised, where every read of a
 * number costs far more than in warm code.
 */
export function packNumberLists(value: unknown): PackedValue {
  const holder = { root: value };
  const parents: object[] = [];
  const keys: (string | number)[] = [];
  const offsets: number[] = [0];
  let numbers = new Float64Array(4096);
  let total = 0;
  const stack: object[] = [holder];
  while (stack.length > 0) {
    const node = stack.pop() as Record<string | number, unknown>;
    const names = Array.isArray(node) ? null : Object.keys(node);
    const count = names === null ? (node as unknown as unknown[]).length : names.length;
    for (let n = 0; n < count; n += 1) {
      const key: string | number = names === null ? n : (names[n] as string);
      const child = node[key];
      if (child === null || typeof child !== 'object') continue;
      // An own "__proto__" key could not be assigned back as a plain property.
      if (Array.isArray(child) && child.length >= PACKED_MIN_LENGTH && key !== '__proto__') {
        const length = child.length;
        if (total + length > numbers.length) {
          const grown = new Float64Array(Math.max(2 * numbers.length, total + length));
          grown.set(numbers.subarray(0, total));
          numbers = grown;
        }
        let i = 0;
        for (; i < length; i += 1) {
          const item: unknown = child[i];
          if (typeof item !== 'number') break;
          numbers[total + i] = item;
        }
        if (i === length) {
          total += length;
          parents.push(node);
          keys.push(key);
          offsets.push(total);
          node[key] = null;
          continue;
        }
      }
      // Objects, short lists and lists with anything but numbers are walked.
      stack.push(child);
    }
  }
  // The view covers the numbers only; its whole buffer is what the worker transfers.
  return { holder, parents, keys, offsets: Uint32Array.from(offsets), numbers: numbers.subarray(0, total) };
}

/** Puts plain arrays back where `packNumberLists` took them from; returns the value. */
export function unpackNumberLists(packed: PackedValue): unknown {
  const { parents, keys, offsets, numbers } = packed;
  for (let i = 0; i < parents.length; i += 1) {
    const start = offsets[i] as number;
    const end = offsets[i + 1] as number;
    const list = new Array<number>(end - start);
    for (let j = start; j < end; j += 1) list[j - start] = numbers[j] as number;
    (parents[i] as Record<string | number, unknown>)[keys[i] as string | number] = list;
  }
  return packed.holder.root;
}

// ---------------------------------------------------------------------------
// The messages between the page and the worker

export interface ParseRequest {
  seq: number;
  text: string;
}

export type ParseReply =
  | ({ seq: number; outcome: 'parsed' } & PackedValue)
  /** The text is not JSON. */
  | { seq: number; outcome: 'invalid' }
  /** The value could not be sent back (for example nested too deep to clone): parse it on the page. */
  | { seq: number; outcome: 'unsent' };

// ---------------------------------------------------------------------------
// The page's side

/** What parsing a frame elsewhere gave: its value, `invalid` for text that is not JSON, `here` to parse it on the page. */
export type FrameParse = { value: unknown } | 'invalid' | 'here';

/** Parses frames away from the page's main thread; the bridge uses it for large ones. */
export interface FrameParser {
  /** Rejects once the parser itself failed; every later call rejects too. */
  parse(text: string): Promise<FrameParse>;
  close(): void;
}

/** The part of a Worker the parser uses; tests pass a fake. */
export interface ParserWorker {
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessageerror: ((event: unknown) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

export class WorkerFrameParser implements FrameParser {
  private nextSeq = 1;
  private failed = false;
  private readonly waiting = new Map<number, { resolve: (parse: FrameParse) => void; reject: (error: unknown) => void }>();

  constructor(private readonly worker: ParserWorker) {
    worker.onmessage = (event) => this.answer(event.data as ParseReply);
    worker.onerror = (event) => this.fail(event);
    // A reply that could not be read back: which one is unknown, so all of them.
    worker.onmessageerror = (event) => this.fail(event);
  }

  parse(text: string): Promise<FrameParse> {
    if (this.failed) return Promise.reject(new Error('the frame parser failed'));
    const seq = this.nextSeq++;
    return new Promise<FrameParse>((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject });
      try {
        this.worker.postMessage({ seq, text } satisfies ParseRequest);
      } catch (error) {
        this.fail(error);
      }
    });
  }

  close(): void {
    this.fail(new Error('the frame parser was closed'));
  }

  private answer(reply: ParseReply): void {
    const waiting = this.waiting.get(reply.seq);
    if (!waiting) return;
    this.waiting.delete(reply.seq);
    if (reply.outcome === 'parsed') waiting.resolve({ value: unpackNumberLists(reply) });
    else waiting.resolve(reply.outcome === 'invalid' ? 'invalid' : 'here');
  }

  private fail(error: unknown): void {
    if (!this.failed) {
      this.failed = true;
      this.worker.onmessage = this.worker.onerror = this.worker.onmessageerror = null;
      this.worker.terminate();
    }
    const waiting = [...this.waiting.values()];
    this.waiting.clear();
    for (const call of waiting) call.reject(error);
  }
}
