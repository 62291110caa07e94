// A stand-in for a Quillnest project's MCP server, for the wiki navigator's
// tests and benchmark. Tests copy it into a project as
// scripts/quillnest/launch-plugin.mjs; the navigator runs it with Node in the
// project root, as it runs the real launcher.
//
// It speaks line-delimited JSON-RPC on standard input and output and serves
// wiki_find, wiki_grep and wiki_read over the project's wiki/ folder. In
// <project>/.fake/ it logs what it sees:
//   received.log  every line received, as received, one per line
//   start.json    its pid, arguments, working folder and environment
//   pids.log      its pid, one line per start
// and it reads control.json there before every message, so a test can change
// its behaviour between two requests. Members of control.json ("step" is the
// tool name of a tools/call, else the method):
//   protocol          the protocolVersion answered (null leaves it out)
//   tools             the value of "tools" in tools/list (names become objects)
//   delay_ms          {step: ms} wait before answering
//   hang              [step] never answer
//   before            {step: "foreign-id"|"notification"|"non-json"} a line sent first
//   error             {step: value} answer with "error": value (and a result too)
//   raw               {step: value} the whole "result" of a tools/call
//   payload           {step: value} the JSON inside the tool's text content
//   line_bytes        {step: n} pad the reply line to exactly n bytes
//   crlf              end every line with CR LF
//   no_newline_exit   step: answer without a line feed, then exit
//   exit_on           {step: code} exit with that code instead of answering
//   pause_reading_ms  from tools/list on (before its answer), stop reading
//                     input for that long (-1: for good)
import fs from "node:fs";
import path from "node:path";

const root = process.env.QUILLNEST_PROJECT_DIR || process.cwd();
const fakeDir = path.join(root, ".fake");
const wikiDir = path.join(root, "wiki");
fs.mkdirSync(fakeDir, { recursive: true });
fs.writeFileSync(
  path.join(fakeDir, "start.json"),
  JSON.stringify({ pid: process.pid, argv: process.argv.slice(1), cwd: process.cwd(), env: process.env }),
);
fs.appendFileSync(path.join(fakeDir, "pids.log"), `${process.pid}\n`);

function control() {
  try {
    return JSON.parse(fs.readFileSync(path.join(fakeDir, "control.json"), "utf8"));
  } catch {
    return {};
  }
}

function send(text, ctl, newline = true) {
  process.stdout.write(newline ? text + (ctl.crlf ? "\r\n" : "\n") : text);
}

function pages(dir = wikiDir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...pages(full));
    else if (e.name.endsWith(".md")) out.push(full);
  }
  return out;
}

function describe(full) {
  const rel = path.relative(wikiDir, full).split(path.sep).join("/");
  const text = fs.readFileSync(full, "utf8");
  const heading = text.split("\n").find((l) => l.startsWith("# "));
  const parts = rel.split("/");
  return {
    rel,
    text,
    title: heading ? heading.slice(2).trim() : parts[parts.length - 1],
    domain: parts.length > 1 ? parts[0] : "general",
  };
}

function find({ query = "", limit = 8 }) {
  const words = query.toLowerCase().split(/[^\p{L}\p{N}_-]+/u).filter((w) => w.length >= 3);
  const scored = [];
  for (const full of pages()) {
    const p = describe(full);
    const lower = p.text.toLowerCase();
    const hits = words.filter((w) => lower.includes(w));
    if (hits.length === 0) continue;
    const line = p.text.split("\n").find((l) => l.toLowerCase().includes(hits[0])) || "";
    scored.push({
      id: p.rel.replace(/\.md$/, ""),
      title: p.title,
      domain: p.domain,
      snippet: line.trim(),
      score: hits.length / words.length,
    });
  }
  scored.sort((a, b) => b.score - a.score || a.id.localeCompare(b.id));
  return { matches: scored.slice(0, limit) };
}

function grep({ pattern = "", ignoreCase = false, limit = 12 }) {
  const needle = ignoreCase ? pattern.toLowerCase() : pattern;
  const matches = [];
  for (const full of pages()) {
    const p = describe(full);
    let section;
    for (const line of p.text.split("\n")) {
      if (line.startsWith("#")) section = line.replace(/^#+\s*/, "");
      const hay = ignoreCase ? line.toLowerCase() : line;
      if (needle && hay.includes(needle) && matches.length < limit)
        matches.push({ page_id: p.rel.replace(/\.md$/, ""), ...(section ? { section } : {}), snippet: line.trim() });
    }
  }
  return { matches };
}

function read({ path: rel, section }) {
  const p = describe(path.join(wikiDir, rel));
  return { path: p.rel, title: p.title, domain: p.domain, ...(section ? { section } : {}), content: p.text };
}

const tools = { wiki_find: find, wiki_grep: grep, wiki_read: read };

function result(msg, step, ctl) {
  if (msg.method === "initialize") {
    const r = { capabilities: { tools: {} }, serverInfo: { name: "fake-quillnest", version: "0" } };
    const protocol = "protocol" in ctl ? ctl.protocol : "2024-11-05";
    if (protocol !== null) r.protocolVersion = protocol;
    return r;
  }
  if (msg.method === "tools/list") {
    const list = "tools" in ctl ? ctl.tools : ["wiki_find", "wiki_grep", "wiki_read", "wiki_tree"];
    return { tools: Array.isArray(list) ? list.map((name) => (typeof name === "string" ? { name } : name)) : list };
  }
  if (msg.method === "tools/call") {
    if (ctl.raw && step in ctl.raw) return ctl.raw[step];
    const payload = ctl.payload && step in ctl.payload ? ctl.payload[step] : tools[step](msg.params.arguments);
    return { content: [{ type: "text", text: JSON.stringify(payload) }] };
  }
  return {};
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function handle(line) {
  fs.appendFileSync(path.join(fakeDir, "received.log"), line + "\n");
  const msg = JSON.parse(line.replace(/\r$/, ""));
  const ctl = control();
  const step = msg.method === "tools/call" ? msg.params.name : msg.method;
  if (msg.method === "tools/list" && ctl.pause_reading_ms !== undefined) {
    process.stdin.pause();
    // A paused input alone does not keep Node running.
    const alive = setInterval(() => {}, 1 << 30);
    if (ctl.pause_reading_ms >= 0)
      setTimeout(() => {
        clearInterval(alive);
        process.stdin.resume();
      }, ctl.pause_reading_ms);
  }
  if (msg.id === undefined) return;
  if (ctl.exit_on && step in ctl.exit_on) process.exit(ctl.exit_on[step]);
  if (ctl.hang && ctl.hang.includes(step)) return;
  if (ctl.delay_ms && step in ctl.delay_ms) await sleep(ctl.delay_ms[step]);
  const before = ctl.before && ctl.before[step];
  if (before === "foreign-id") send(JSON.stringify({ jsonrpc: "2.0", id: msg.id + 1000, result: {} }), ctl);
  if (before === "notification")
    send(JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info" } }), ctl);
  if (before === "non-json") send("the server says hello", ctl);

  const reply = { jsonrpc: "2.0", id: msg.id };
  if (ctl.error && step in ctl.error) {
    reply.error = ctl.error[step];
    reply.result = {};
  } else {
    reply.result = result(msg, step, ctl);
  }
  let text = JSON.stringify(reply);
  const want = ctl.line_bytes && ctl.line_bytes[step];
  if (want) {
    reply.result.pad = "";
    const base = Buffer.byteLength(JSON.stringify(reply));
    reply.result.pad = "x".repeat(want - base);
    text = JSON.stringify(reply);
  }
  if (ctl.no_newline_exit === step) {
    send(text, ctl, false);
    process.exit(0);
  }
  send(text, ctl);
}

let pending = Buffer.alloc(0);
let queue = Promise.resolve();
process.stdin.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let nl;
  while ((nl = pending.indexOf(10)) >= 0) {
    const line = pending.subarray(0, nl).toString("utf8");
    pending = pending.subarray(nl + 1);
    queue = queue.then(() => handle(line));
  }
});
process.stdin.on("end", () => queue.then(() => process.exit(0)));
