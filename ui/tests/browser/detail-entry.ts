// Test-only module: mounts the detail view on its own test document and hands it, with the
// summary helpers that the tests run in the browser, to the tests as window.detail.
import { mount, unmount } from 'svelte';
import DetailView from '../../src/views/DetailView.svelte';
import { inlineToMarkdown, renderInline } from '../../src/lib/summary';
import { toggleEmphasis } from '../../src/lib/emphasis';
import type { RecordingListItem } from '../../src/lib/types';

type Mounted = ReturnType<typeof mount>;
let current: Mounted | null = null;

/** Every onBack call so far. */
export const backs: number[] = [];

export function show(recording: RecordingListItem): void {
  const target = document.getElementById('app')!;
  current = mount(DetailView, { target, props: { recording, onBack: () => backs.push(Date.now()) } });
}

export async function hide(): Promise<void> {
  if (current) await unmount(current);
  current = null;
}

(window as unknown as { detail: unknown }).detail = { show, hide, backs, inlineToMarkdown, renderInline, toggleEmphasis };
