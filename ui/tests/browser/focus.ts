// The focus mark of the borderless text areas: an accent line around them while focused.
import type { Locator } from 'playwright-core';
import { expect } from 'vitest';

const ACCENT = 'rgb(122, 31, 43)';
const shadow = (target: Locator) => target.evaluate((e) => getComputedStyle(e).boxShadow);

/** Clicks into the area and waits for its mark, which it must not show before. */
export async function expectFocusMark(target: Locator): Promise<void> {
  expect(await shadow(target)).toBe('none');
  await target.click();
  await expect.poll(() => shadow(target)).toContain(ACCENT);
}
