// One typed function per back-end command, grouped by domain. Each wrapper
// sends exactly the keys the command expects: optional values that the
// command reads as "none" go out as null (never left out), so that the back
// end never sees a stale default. Wrappers keep no state, never retry and put
// no order between calls.

export type { JsonObject } from './common';
export * from './capture';
export * from './cloud';
export * from './config';
export * from './copilot';
export * from './engine';
export * from './folders';
export * from './knowledge';
export * from './localStt';
export * from './mirror';
export * from './recordings';
export * from './system';
export * from './transcription';
export * from './updates';
