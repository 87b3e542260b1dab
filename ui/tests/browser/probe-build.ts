// Builds probe.ts into one ES module in memory, served by the rig at PROBE_PATH.
import { build, type Rollup } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

export const PROBE_PATH = '/__rig/probe.js';

export async function buildProbe(): Promise<Map<string, Buffer>> {
  return new Map([[PROBE_PATH, await buildTestModule(new URL('./probe.ts', import.meta.url))]]);
}

/** One test-only entry and all it imports as a single ES module. */
export async function buildTestModule(entry: URL): Promise<Buffer> {
  const out = (await build({
    configFile: false,
    logLevel: 'silent',
    plugins: [svelte()],
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(entry), formats: ['es'], fileName: 'entry' },
    },
  })) as Rollup.RollupOutput[];
  const chunk = out[0].output.find((o): o is Rollup.OutputChunk => o.type === 'chunk' && o.isEntry)!;
  return Buffer.from(chunk.code, 'utf8');
}
