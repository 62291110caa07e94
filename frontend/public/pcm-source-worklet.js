// Audio rendering thread: plays the system audio that the page hands over
// (16-bit mono PCM at 48 kHz, as the back end captures it) into the mix. A
// ring of 3 s absorbs uneven delivery; when audio arrives faster than it
// plays, the oldest samples go, so the delay never grows past the ring. An
// empty ring plays silence rather than repeating anything.

const RING_SAMPLES = 144000;

class PcmSourceProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Float32Array(RING_SAMPLES);
    this.readIndex = 0;
    this.writeIndex = 0;
    this.count = 0;
    this.port.onmessage = (event) => this.push(event.data);
  }

  push(buffer) {
    if (!(buffer instanceof ArrayBuffer)) return;
    // A trailing odd byte is not a whole sample and is dropped.
    const samples = new Int16Array(buffer, 0, buffer.byteLength >> 1);
    for (let i = 0; i < samples.length; i += 1) {
      if (this.count === RING_SAMPLES) {
        this.readIndex = (this.readIndex + 1) % RING_SAMPLES;
        this.count -= 1;
      }
      this.ring[this.writeIndex] = samples[i] / 32768;
      this.writeIndex = (this.writeIndex + 1) % RING_SAMPLES;
      this.count += 1;
    }
  }

  process(_inputs, outputs) {
    const output = outputs[0];
    if (!output || output.length === 0) return true;
    const first = output[0];
    for (let frame = 0; frame < first.length; frame += 1) {
      if (this.count === 0) {
        first[frame] = 0;
        continue;
      }
      first[frame] = this.ring[this.readIndex];
      this.readIndex = (this.readIndex + 1) % RING_SAMPLES;
      this.count -= 1;
    }
    for (let channel = 1; channel < output.length; channel += 1) output[channel].set(first);
    return true;
  }
}

registerProcessor('pcm-source-processor', PcmSourceProcessor);
