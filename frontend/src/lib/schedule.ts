// Handing the main thread back between two pieces of work.

/**
 * Runs `callback` in a task of its own, so that input and a frame that are
 * due can run before it. A MessageChannel message is queued at once, without
 * the clamping a timer gets when timers nest.
 */
export function queueTask(callback: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    callback();
  };
  channel.port2.postMessage(null);
}

/** Resolves in a task of its own (see `queueTask`). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => queueTask(resolve));
}
