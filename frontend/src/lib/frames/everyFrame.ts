// One animation-frame loop for everything the page redraws on every frame
// (the live spectrum): one callback from the browser per frame, however many
// are drawing. The loop runs only while something is registered.

export type FrameCallback = (time: number) => void;

const callbacks = new Set<FrameCallback>();
let frame = 0;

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
}

/** Calls `callback` on every animation frame from the next one on, until the returned function is called. */
export function everyFrame(callback: FrameCallback): () => void {
  const registered: FrameCallback = (time) => callback(time);
  callbacks.add(registered);
  if (frame === 0) frame = requestAnimationFrame(runFrame);
  return () => {
    if (!callbacks.delete(registered) || callbacks.size > 0) return;
    cancelAnimationFrame(frame);
    frame = 0;
  };
}
