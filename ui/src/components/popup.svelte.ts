// Open state and keyboard travel of a suggestion list, shared by the Mandant and attendee fields.

export class Popup {
  open = $state(false);
  active = $state(-1);

  close(): void {
    this.open = false;
    this.active = -1;
  }

  /** ArrowDown opens and moves down, ArrowUp moves up (from none to the first); the caret stays. */
  arrow(e: KeyboardEvent, length: number): boolean {
    if (e.key === 'ArrowDown') {
      this.open = true;
      this.active = Math.min(this.active + 1, length - 1);
    } else if (e.key === 'ArrowUp') {
      this.active = Math.max(this.active - 1, 0);
    } else {
      return false;
    }
    e.preventDefault();
    return true;
  }

  /** Escape closes an open list and goes no further. */
  escape(e: KeyboardEvent): boolean {
    if (e.key !== 'Escape' || !this.open) return false;
    this.close();
    e.preventDefault();
    e.stopPropagation();
    return true;
  }

  /** Closes when the focus moves from `root` to another control (Tab to the next field). Focus
   *  that goes nowhere (a press on the list's padding, a button that takes no focus) is left to
   *  the click. */
  left(root: HTMLElement | undefined, e: FocusEvent): void {
    const to = e.relatedTarget;
    if (this.open && to instanceof Node && !root?.contains(to)) this.close();
  }

  /** Closes when a click lands outside `root`. The path is the one at dispatch, so a click on
   *  something the click itself removed (a chip's "×") still counts as inside. */
  outside(root: HTMLElement | undefined, e: MouseEvent): void {
    if (this.open && root && !e.composedPath().includes(root)) this.close();
  }
}
