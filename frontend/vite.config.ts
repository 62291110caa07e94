import { defineConfig } from 'vitest/config';

// Plain URL arithmetic keeps this file free of Node typings.
const fromHere = (relative: string): string =>
  decodeURIComponent(new URL(relative, import.meta.url).pathname);

const root = fromHere('.');

// Rollup names a lazily imported chunk after its module file.
const WIDGET_CHUNK = 'WidgetPage';

export default defineConfig({
  root,
  // The page is served from the loopback server's root, never from a sub-path.
  base: '/',
  publicDir: 'public',
  // Keep Vite's and Vitest's caches with the shared node_modules, out of frontend/.
  cacheDir: fromHere('../node_modules/.vite'),
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  resolve: {
    alias: {
      // Lets the style sheets name font files directly, so that only the
      // latin woff2 files end up in the build (the packaged CSS also pulls woff).
      '@fonts': fromHere('../node_modules/@fontsource'),
    },
  },
  build: {
    outDir: 'dist',
    // The output is embedded into the executable as it stands: stale hashed
    // files from an earlier build must not ride along.
    emptyOutDir: true,
    // The server's Content-Security-Policy allows fonts and scripts only from
    // 'self', so nothing may be turned into a data: URL.
    assetsInlineLimit: 0,
    target: 'es2022',
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        // The widget page is its own lazily loaded chunk (and style sheet), so
        // the main window never parses it; the embedded asset table expects
        // the names widget-<hash>.js and widget-<hash>.css.
        chunkFileNames: (chunk) =>
          chunk.name === WIDGET_CHUNK ? 'assets/widget-[hash].js' : 'assets/[name]-[hash].js',
        assetFileNames: (asset) =>
          asset.names.includes(`${WIDGET_CHUNK}.css`)
            ? 'assets/widget-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: [fromHere('src/test/teardown.ts')],
    restoreMocks: true,
  },
});
