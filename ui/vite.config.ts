import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The program embeds exactly four files: the document, one style sheet, the page script and the
// confirm helper's chunk, which the library view loads on first use. The helper is an entry of
// its own so the chunk exists whatever the views import, and it depends on nothing else, so no
// shared chunk is ever split off.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    target: 'es2020',
    rollupOptions: {
      input: {
        index: here('./index.html'),
        ask: here('./src/lib/ask.ts'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // A test that imports the stores afresh waits for their transform, which takes seconds on a
    // loaded machine; the default five seconds would decide the outcome.
    testTimeout: 60_000,
    reporters: ['default', ['./tests/summary-reporter.ts', { label: 'page unit tests' }]],
  },
});
