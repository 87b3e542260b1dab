// Test-only module served beside the page: hands the page's bridge and API modules to the tests.
export * from '../../src/lib/bridge';
export * from '../../src/lib/api';
export { errorText, isNotAuthenticated } from '../../src/lib/errors';
export { authStore, recordingStore } from '../../src/lib/stores.svelte';
export { mount, unmount } from 'svelte';
export { default as LoadState } from '../../src/components/LoadState.svelte';
export { default as Skeleton } from '../../src/components/Skeleton.svelte';
