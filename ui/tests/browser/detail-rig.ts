// Serves the detail view alone: a test document with the page's style sheet and a module that
// mounts the view, so the view is tried without the frame around it.
import { buildTestModule, testDocument } from './probe-build';

export const DETAIL_DOC = '/__rig/detail.html';
const ENTRY_PATH = '/__rig/detail.js';

export async function detailFiles(): Promise<Map<string, Buffer>> {
  const entry = await buildTestModule(new URL('./detail-entry.ts', import.meta.url));
  return new Map([
    [ENTRY_PATH, entry],
    [DETAIL_DOC, testDocument(ENTRY_PATH)],
  ]);
}
