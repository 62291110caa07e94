// The page benchmarks run in the page's own set-up (jsdom, Preact's JSX).
import { defineConfig, mergeConfig } from 'vitest/config';
import page from '../../frontend/vite.config';

export default mergeConfig(
  page,
  defineConfig({
    root: decodeURIComponent(new URL('../..', import.meta.url).pathname),
    test: { benchmark: { include: ['bench/page/**/*.bench.tsx'] } },
  }),
);
