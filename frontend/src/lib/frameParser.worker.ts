// The bridge's frame parser thread: JSON text in, the value with its long
// number lists packed into one transferred buffer out (see frameParser.ts).

import { packNumberLists, type ParseReply, type ParseRequest } from './frameParser';

interface WorkerScope {
  onmessage: ((event: MessageEvent<ParseRequest>) => void) | null;
  postMessage(message: ParseReply, transfer?: Transferable[]): void;
}

const scope = self as unknown as WorkerScope;

scope.onmessage = (event) => {
  const { seq, text } = event.data;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    scope.postMessage({ seq, outcome: 'invalid' });
    return;
  }
  try {
    const packed = packNumberLists(value);
    scope.postMessage({ seq, outcome: 'parsed', ...packed }, [packed.numbers.buffer]);
  } catch {
    scope.postMessage({ seq, outcome: 'unsent' });
  }
};
