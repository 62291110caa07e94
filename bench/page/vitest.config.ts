import { defineConfig } from 'vitest/config';

// The page's benchmarks: jsdom, the page's JSX settings, files named *.bench.tsx here.
export default defineConfig({
  root: decodeURIComponent(new URL('.', import.meta.url).pathname),
  cacheDir: decodeURIComponent(new URL('../../node_modules/.vite-bench', import.meta.url).pathname),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    environment: 'jsdom',
    benchmark: { include: ['*.bench.tsx'] },
  },
});
