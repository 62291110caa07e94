// The bridge's frame parser on a large library reply, in Chromium: a reply
// shaped like `load_recordings` for 5,000 recordings with 96 preview peaks
// each goes to a fresh parser worker per run (as the page's first large frame
// does, so the worker's code is cold), and the page puts the plain arrays
// back. Reports per run and as medians: the time until the worker has the
// text (its start and the copy), its parse, its packing of the number lists,
// the way back to the page, the page's unpacking and the whole.
//
//   node bench/page/frame-parser-bench.mjs [--runs 12] [--recordings 5000] [--worker PATH]
//
// --worker takes another frameParser.worker.ts (with its frameParser.ts
// beside it), to set two versions side by side on the same machine.

import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '12' },
    recordings: { type: 'string', default: '5000' },
    worker: { type: 'string', default: join(here, '../../frontend/src/lib/frameParser.worker.ts') },
  },
});
const { CHROMIUM, CHROMIUM_ARGS } = await import('../../frontend/e2e/support.mjs');

async function bundle(entry, name) {
  const result = await build({
    configFile: false,
    logLevel: 'warn',
    build: { write: false, minify: false, lib: { entry, formats: ['iife'], name, fileName: name } },
  });
  return (Array.isArray(result) ? result[0] : result).output[0].code;
}

// The page's half comes from the same folder as the worker.
const workerCode = await bundle(values.worker, 'FrameParserWorker');
const pageCode = await bundle(join(dirname(values.worker), 'frameParser.ts'), 'FrameParserModule');

function reply(count) {
  const recordings = [];
  for (let i = 0; i < count; i += 1) {
    const peaks = Array.from({ length: 96 }, (_, j) => Math.round(Math.abs(Math.sin(i * 7 + j)) * 1e6) / 1e6);
    recordings.push({
      id: `3f2a1c9e-${String(i).padStart(4, '0')}-4b6d-9e8f-0a1b2c3d4e5f`,
      title: `meeting-${String(i).padStart(5, '0')}`,
      date: '2026-12-17T19:22:22.123Z',
      duration: 12.5,
      filePath: `/tmp/sonvale-bench/home/.local/share/sonvale/recordings/meeting-${i}.wav`,
      transcription: null,
      previewPeaks: peaks,
      size: 1234567,
      ...(i % 2 === 0 ? { folderId: `9f8e7d6c-5b4a-3c2d-1e0f-${String(i % 40).padStart(12, '0')}` } : {}),
    });
  }
  return JSON.stringify({ id: 7, ok: recordings });
}

// Time stamps from inside the worker, on the shared clock (timeOrigin + now).
const probe = `
const stamp = () => performance.timeOrigin + performance.now();
const parse = JSON.parse;
JSON.parse = (text) => { self.received = stamp(); const value = parse(text); self.parsed = stamp(); return value; };
const post = self.postMessage.bind(self);
self.postMessage = (message, transfer) => post({ ...message, received: self.received, parsed: self.parsed, packed: stamp() }, transfer);
`;

const text = reply(Number(values.recordings));
const expected = JSON.stringify(JSON.parse(text));
const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS.filter((arg) => arg !== '--headless') });
const rows = [];
try {
  for (let run = 0; run < Number(values.runs); run += 1) {
    // A fresh page each run: the page's unpacking is cold too, as it is at a window's first load.
    const page = await browser.newPage();
    await page.setContent('<title>frame parser</title>');
    await page.addScriptTag({ content: pageCode });
    await page.evaluate((t) => (window.replyText = t), text);
    const row = await page.evaluate(async (code) => {
      const stamp = () => performance.timeOrigin + performance.now();
      const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
      return new Promise((resolve) => {
        const sent = stamp();
        worker.onmessage = ({ data }) => {
          const back = stamp();
          const value = window.FrameParserModule.unpackNumberLists(data);
          const done = stamp();
          worker.terminate();
          resolve({
            'to worker': data.received - sent,
            parse: data.parsed - data.received,
            pack: data.packed - data.parsed,
            'to page': back - data.packed,
            unpack: done - back,
            total: done - sent,
            json: JSON.stringify(value),
          });
        };
        worker.postMessage({ seq: 1, text: window.replyText });
      });
    }, probe + workerCode);
    await page.close();
    if (row.json !== expected) throw new Error('the unpacked value differs from JSON.parse');
    delete row.json;
    rows.push(row);
    console.log(`run ${run + 1}: ` + Object.entries(row).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '));
  }
} finally {
  await browser.close();
}
const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
const summary = Object.fromEntries(Object.keys(rows[0]).map((key) => [key, median(rows.map((row) => row[key])).toFixed(1)]));
console.log(`reply ${(text.length / 1e6).toFixed(1)} MB; medians in ms over ${rows.length} runs:`);
console.table([summary]);
console.log(`/proc/loadavg ${(await readFile('/proc/loadavg', 'utf8')).trim()}`);
