// Handing the main thread back between two pieces of work.

/**
 * Resolves in a task of its own, so that input and a frame that are due can
 * run before what follows the await. A MessageChannel message is queued at
 * once, without the clamping a timer gets when timers nest.
 */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
