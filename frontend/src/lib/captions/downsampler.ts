// 48 kHz to 16 kHz for the on-device captions: each output sample is the
// rounded mean of three input samples. The 0 to 2 samples that do not fill a
// group are carried into the next block, so block edges cost nothing.

export class PcmDownsampler {
  private rest: number[] = [];

  /** `block`: signed 16-bit little-endian samples at 48 kHz (an odd trailing byte is ignored). */
  push(block: ArrayBuffer): Int16Array {
    const input = new Int16Array(block, 0, Math.floor(block.byteLength / 2));
    const carried = this.rest.length;
    const count = carried + input.length;
    const output = new Int16Array(Math.floor(count / 3));
    const at = (i: number) => (i < carried ? (this.rest[i] as number) : (input[i - carried] as number));
    for (let o = 0; o < output.length; o += 1) {
      const i = o * 3;
      output[o] = Math.round((at(i) + at(i + 1) + at(i + 2)) / 3);
    }
    const rest: number[] = [];
    for (let i = output.length * 3; i < count; i += 1) rest.push(at(i));
    this.rest = rest;
    return output;
  }
}
