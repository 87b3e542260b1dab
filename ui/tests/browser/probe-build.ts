// Builds test-only modules (probe.ts, views.ts) into one ES module each, in memory, served by
// the rig beside the page.
import { build, type Plugin, type Rollup } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readPageFiles } from './server';

export const PROBE_PATH = '/__rig/probe.js';
export const VIEWS_PATH = '/__rig/views.js';

async function buildModule(entry: string, path: string, plugins: Plugin[] = []): Promise<Map<string, Buffer>> {
  const out = (await build({
    configFile: false,
    logLevel: 'silent',
    plugins: [svelte(), ...plugins],
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL(entry, import.meta.url)), formats: ['es'], fileName: 'module' },
    },
  })) as Rollup.RollupOutput[];
  const chunks = out[0].output.filter((o): o is Rollup.OutputChunk => o.type === 'chunk');
  if (chunks.length !== 1) throw new Error(`${entry} must build into one module: ${chunks.map((c) => c.fileName)}`);
  return new Map([[path, Buffer.from(chunks[0].code, 'utf8')]]);
}

export const buildProbe = () => buildModule('./probe.ts', PROBE_PATH);

/**
 * The views, mounted by the tests. The confirm helper stays outside: the views load the page's
 * own built chunk of it, as they do in the program.
 */
export function buildViews(): Promise<Map<string, Buffer>> {
  const { askScript } = readPageFiles(fileURLToPath(new URL('../../dist', import.meta.url)));
  const realAsk: Plugin = {
    name: 'page-ask-chunk',
    enforce: 'pre',
    resolveId: (source) => (/\/lib\/ask(\.ts)?$/.test(source) ? { id: askScript, external: true } : null),
  };
  return buildModule('./views.ts', VIEWS_PATH, [realAsk]);
}

/** One test-only entry and all it imports as a single ES module. */
export async function buildTestModule(entry: URL): Promise<Buffer> {
  return (await buildModule(entry.href, 'entry')).get('entry')!;
}
