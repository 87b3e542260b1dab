import { defineConfig } from 'vitest/config';

// Browser tests: Chromium driven by playwright-core against the built page in dist/.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A page on a loaded machine may take seconds to answer; polls wait for the state itself.
    expect: { poll: { timeout: 15_000 } },
    reporters: ['default', ['./tests/summary-reporter.ts', { label: 'page browser tests' }]],
  },
});
