// Builds test-only modules (probe.ts, views.ts) into one ES module each, in memory, served by
// the rig beside the page.
import { build, type Plugin, type Rollup } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readPageFiles } from './server';

export const PROBE_PATH = '/__rig/probe.js';
export const VIEWS_PATH = '/__rig/views.js';
/** A document of the tests' own for the library views: without the page script, so no frame runs beside them. */
export const VIEWS_DOC = '/__rig/views.html';

/**
 * A test document with the page's style sheet and its mount point, and no page script; `script`
 * names a module to load with it.
 */
export function testDocument(script?: string): Buffer {
  const { styleSheet } = readPageFiles(fileURLToPath(new URL('../../dist', import.meta.url)));
  const doc =
    '<!doctype html><html lang="de"><head><meta charset="UTF-8"><title>Quorvel</title>' +
    `<link rel="stylesheet" href="${styleSheet}">` +
    (script ? `<script type="module" src="${script}"></script>` : '') +
    '</head><body><div id="app"></div></body></html>';
  return Buffer.from(doc, 'utf8');
}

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
 * The views, mounted by the tests on their own document. The confirm helper stays outside: the
 * views load the page's own built chunk of it, as they do in the program.
 */
export async function buildViews(): Promise<Map<string, Buffer>> {
  const { askScript } = readPageFiles(fileURLToPath(new URL('../../dist', import.meta.url)));
  const realAsk: Plugin = {
    name: 'page-ask-chunk',
    enforce: 'pre',
    resolveId: (source) => (/\/lib\/ask(\.ts)?$/.test(source) ? { id: askScript, external: true } : null),
  };
  const files = await buildModule('./views.ts', VIEWS_PATH, [realAsk]);
  return files.set(VIEWS_DOC, testDocument());
}

/** One test-only entry and all it imports as a single ES module. */
export async function buildTestModule(entry: URL): Promise<Buffer> {
  return (await buildModule(entry.href, 'entry')).get('entry')!;
}
