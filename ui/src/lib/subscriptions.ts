// Event subscriptions of one view. A subscription whose `listen` completes after the view is
// gone is dropped as soon as it completes, so no handler outlives its view.
import type { UnlistenFn } from './bridge';

export interface Subscriptions {
  readonly alive: boolean;
  add(pending: Promise<UnlistenFn>): void;
  drop(): void;
}

export function subscriptions(): Subscriptions {
  let alive = true;
  const held: UnlistenFn[] = [];
  const quietly = (un: UnlistenFn) => void un().catch(() => {});
  return {
    get alive() {
      return alive;
    },
    add(pending) {
      pending.then(
        (un) => (alive ? held.push(un) : quietly(un)),
        () => {},
      );
    },
    drop() {
      alive = false;
      held.splice(0).forEach(quietly);
    },
  };
}
