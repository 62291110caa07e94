// Preact runs a component's effects after the next frame, with a 35 ms timer
// as the fallback; that timer's callback calls cancelAnimationFrame. When a
// test file ends within that time of a render made outside act(), the DOM
// environment is torn down first and the callback throws. Let such timers
// fire before the environment goes.
import { afterAll } from 'vitest';

const PREACT_FRAME_FALLBACK_MS = 35;

afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, PREACT_FRAME_FALLBACK_MS + 15)));
