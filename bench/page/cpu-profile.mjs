// What a page benchmark's CPU profile (DevTools' Profiler domain) spent its time in.

/** The functions with the most self and total time in a CPU profile, in ms and as a share of `wallMs`. */
export function topFunctions(profile, count, wallMs) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children ?? []) parent.set(child, node.id);
  const name = (node) => {
    const { functionName, url, lineNumber, columnNumber } = node.callFrame;
    const file = url ? url.replace(/^[a-z]+:\/\/[^/]+/, '').replace(/\?.*$/, '') : '';
    return `${functionName || '(anonymous)'}${file ? ` ${file}:${lineNumber + 1}:${columnNumber + 1}` : ''}`;
  };
  const self = new Map();
  const total = new Map();
  const { samples, timeDeltas } = profile;
  for (let i = 0; i < samples.length; i += 1) {
    const ms = (timeDeltas[i + 1] ?? 0) / 1000;
    let node = byId.get(samples[i]);
    const key = name(node);
    if (key === '(idle)') continue;
    self.set(key, (self.get(key) ?? 0) + ms);
    const seen = new Set();
    while (node) {
      const k = name(node);
      if (!seen.has(k)) {
        seen.add(k);
        total.set(k, (total.get(k) ?? 0) + ms);
      }
      node = byId.get(parent.get(node.id));
    }
  }
  const rank = (map) =>
    [...map]
      .filter(([key]) => key !== '(root)')
      .sort((a, b) => b[1] - a[1])
      .slice(0, count)
      .map(([fn, ms]) => ({ fn, ms: Math.round(ms), share: Number((ms / wallMs).toFixed(4)) }));
  return { self: rank(self), total: rank(total) };
}
