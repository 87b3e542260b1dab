// Test-only module served beside the page: mounts the library view, with the recording view in its
// place while a recording runs, on the tests' own document, with the page's stores, and records
// what the view hands to its frame.
import { mount, unmount } from 'svelte';
import LibraryFrame from './LibraryFrame.svelte';
import { authStore, recordingStore } from '../../src/lib/stores.svelte';
import type { RecordingListItem } from '../../src/lib/types';
import type { Library } from '../../src/views/library.svelte';

export { authStore, recordingStore };

/** What the view asked of its frame, in order: ["detail", key] or ["settings"]. */
export const seen: unknown[][] = [];

let shown: { library: Library } | undefined;

/** The library's state while it is shown. */
export const library = () => shown?.library;

/** Removes the library, as the frame does when another view opens. */
export function hideMain(): Promise<void> {
  const view = shown;
  shown = undefined;
  return view ? unmount(view) : Promise.resolve();
}

/** Reads the sign-in state as the frame does, then shows the library. */
export async function showMain(): Promise<void> {
  const target = document.getElementById('app')!;
  await authStore.refresh();
  shown = mount(LibraryFrame, {
    target,
    props: {
      onOpenDetail: (item: RecordingListItem) => seen.push(['detail', item.key]),
      onOpenSettings: () => seen.push(['settings']),
    },
  });
}
