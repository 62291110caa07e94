// Audio rendering thread: turns the mix into 100 ms blocks of 16-bit mono PCM
// (4,800 samples at 48 kHz, little-endian) and posts each full block to the
// page, transferring its buffer. Blocks rather than render quanta keep the
// page's message and write rate at 10 per second.

const BLOCK_SAMPLES = 4800;

/** Clamped to [-1, 1], then scaled asymmetrically and truncated toward zero. */
function toInt16(sample) {
  const s = sample < -1 ? -1 : sample > 1 ? 1 : sample;
  return s < 0 ? Math.trunc(s * 32768) : Math.trunc(s * 32767);
}

class PcmTapProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Int16Array(BLOCK_SAMPLES);
    this.index = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const channels = input.length;
    const frames = input[0].length;
    for (let frame = 0; frame < frames; frame += 1) {
      let sum = 0;
      for (let channel = 0; channel < channels; channel += 1) sum += input[channel][frame];
      this.block[this.index] = toInt16(sum / channels);
      this.index += 1;
      if (this.index === BLOCK_SAMPLES) {
        // Int16Array is little-endian on every platform the page runs on.
        const bytes = this.block.buffer.slice(0);
        this.port.postMessage(bytes, [bytes]);
        this.index = 0;
      }
    }
    return true;
  }
}

registerProcessor('pcm-tap-processor', PcmTapProcessor);
