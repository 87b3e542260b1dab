// Serves the detail view alone: a test document with the page's style sheet and a module that
// mounts the view, so the view is tried without the frame around it.
import { fileURLToPath } from 'node:url';
import { buildTestModule } from './probe-build';
import { readPageFiles } from './server';

export const DETAIL_DOC = '/__rig/detail.html';
const ENTRY_PATH = '/__rig/detail.js';

export async function detailFiles(): Promise<Map<string, Buffer>> {
  const entry = await buildTestModule(new URL('./detail-entry.ts', import.meta.url));
  const { styleSheet } = readPageFiles(fileURLToPath(new URL('../../dist', import.meta.url)));
  const doc =
    '<!doctype html><html lang="de"><head><meta charset="UTF-8"><title>Quorvel</title>' +
    `<link rel="stylesheet" href="${styleSheet}">` +
    `<script type="module" src="${ENTRY_PATH}"></script></head>` +
    '<body><div id="app"></div></body></html>';
  return new Map([
    [ENTRY_PATH, entry],
    [DETAIL_DOC, Buffer.from(doc, 'utf8')],
  ]);
}
