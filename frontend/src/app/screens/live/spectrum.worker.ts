// The live spectrum's worker: draws the bars on the canvas the page handed
// over, so that painting and committing it stay off the page's main thread.

import { spectrumPainter, type SpectrumMessage } from './spectrum';

const paint = spectrumPainter();
self.onmessage = (event: MessageEvent<SpectrumMessage>) => paint(event.data);
