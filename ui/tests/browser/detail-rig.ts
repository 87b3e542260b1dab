// Serves the detail view alone: a test document with the page's style sheet and a module that
// mounts the view, so the view is tried without the frame around it.
import { build, type Rollup } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readPageFiles } from './server';

export const DETAIL_DOC = '/__rig/detail.html';
const ENTRY_PATH = '/__rig/detail.js';

export async function detailFiles(): Promise<Map<string, Buffer>> {
  const result = (await build({
    configFile: false,
    logLevel: 'silent',
    plugins: [svelte()],
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL('./detail-entry.ts', import.meta.url)), formats: ['es'], fileName: 'detail' },
    },
  })) as Rollup.RollupOutput[];
  const entry = result[0].output.find((o): o is Rollup.OutputChunk => o.type === 'chunk' && o.isEntry)!;
  const { styleSheet } = readPageFiles(fileURLToPath(new URL('../../dist', import.meta.url)));
  const doc =
    '<!doctype html><html lang="de"><head><meta charset="UTF-8"><title>Quorvel</title>' +
    `<link rel="stylesheet" href="${styleSheet}">` +
    `<script type="module" src="${ENTRY_PATH}"></script></head>` +
    '<body><div id="app"></div></body></html>';
  return new Map([
    [ENTRY_PATH, Buffer.from(entry.code, 'utf8')],
    [DETAIL_DOC, Buffer.from(doc, 'utf8')],
  ]);
}
