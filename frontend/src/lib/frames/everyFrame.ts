// One animation-frame loop for everything the page redraws on every frame
// (the live spectrum): one callback from the browser per frame, however many
// are drawing. The loop runs only while something is registered.
//
// Work that only needs to run now and then (the dock's level meter) rides on
// that loop while it runs, and falls back to a timer of its own otherwise:
// it never makes the browser produce frames by itself, and never adds a task
// of its own while frames are being drawn anyway.

export type FrameCallback = (time: number) => void;

interface Paced {
  readonly intervalMs: number;
  readonly callback: () => void;
  /** When it last ran (performance.now), or -Infinity before the first time. */
  last: number;
  timer: ReturnType<typeof setInterval> | null;
}

const callbacks = new Set<FrameCallback>();
const paced = new Set<Paced>();
let frame = 0;

function runPaced(entry: Paced, now: number): void {
  entry.last = now;
  try {
    entry.callback();
  } catch (error) {
    console.error('[frames] a paced callback failed:', error);
  }
}

function startTimer(entry: Paced): void {
  if (entry.timer !== null) return;
  entry.timer = setInterval(() => runPaced(entry, performance.now()), entry.intervalMs);
}

function stopTimer(entry: Paced): void {
  if (entry.timer === null) return;
  clearInterval(entry.timer);
  entry.timer = null;
}

function runFrame(time: number): void {
  // Asked for first, so that a callback that throws stops nothing.
  frame = requestAnimationFrame(runFrame);
  for (const callback of [...callbacks]) {
    // One removed by an earlier callback of this frame is not called.
    if (!callbacks.has(callback)) continue;
    try {
      callback(time);
    } catch (error) {
      console.error('[frames] a frame callback failed:', error);
    }
  }
  if (paced.size === 0) return;
  const now = performance.now();
  for (const entry of [...paced]) {
    if (paced.has(entry) && now - entry.last >= entry.intervalMs) runPaced(entry, now);
  }
}

/** Calls `callback` on every animation frame from the next one on, until the returned function is called. */
export function everyFrame(callback: FrameCallback): () => void {
  const registered: FrameCallback = (time) => callback(time);
  callbacks.add(registered);
  if (frame === 0) {
    frame = requestAnimationFrame(runFrame);
    for (const entry of paced) stopTimer(entry);
  }
  return () => {
    if (!callbacks.delete(registered) || callbacks.size > 0) return;
    cancelAnimationFrame(frame);
    frame = 0;
    for (const entry of paced) startTimer(entry);
  };
}

/**
 * Calls `callback` at most once per `intervalMs` until the returned function
 * is called: on an animation frame while the frame loop runs for something
 * else, otherwise every `intervalMs` from a timer.
 */
export function atMostEvery(intervalMs: number, callback: () => void): () => void {
  const entry: Paced = { intervalMs, callback, last: -Infinity, timer: null };
  paced.add(entry);
  if (frame === 0) startTimer(entry);
  return () => {
    if (!paced.delete(entry)) return;
    stopTimer(entry);
  };
}
