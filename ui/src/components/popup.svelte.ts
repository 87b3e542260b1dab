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

/** Where a list goes: below its field or above it, and how high it may be. */
export interface Placement {
  up: boolean;
  maxHeight: number;
}

/** A stretch of the window from top to bottom, in window coordinates. */
export interface Span {
  top: number;
  bottom: number;
}

const GAP = 4; // between the field and its list
const EDGE = 4; // kept free at the edge of the visible area
const TALLEST = 224;
const LOWEST = 48; // about one option: a list never shrinks to nothing

/**
 * Below the field when the list fits there, else on the side with more room, never taller than
 * that room. `room` is the visible area around the field, already shortened by what the list must
 * not cover; `natural` is the list's full height.
 */
export function placeList(field: Span, room: Span, natural: number): Placement {
  const below = room.bottom - field.bottom - GAP - EDGE;
  const above = field.top - room.top - GAP - EDGE;
  const wanted = Math.min(natural, TALLEST);
  if (wanted <= below || below >= above) return { up: false, maxHeight: Math.max(LOWEST, Math.min(TALLEST, below)) };
  return { up: true, maxHeight: Math.max(LOWEST, Math.min(TALLEST, above)) };
}

// Where the pointer last moved. An option that scrolls or appears under a resting pointer gets a
// "mouseenter" too; only a pointer that has moved to where it is now chooses the option it enters
// (the events of a move come before the move itself).
const pointer = { x: NaN, y: NaN };
if (typeof window !== 'undefined') {
  window.addEventListener(
    'mousemove',
    (e) => {
      pointer.x = e.clientX;
      pointer.y = e.clientY;
    },
    { capture: true, passive: true },
  );
}

/** Whether the pointer event comes from the pointer moving, not from the page moving under it. */
export const pointerMoved = (e: MouseEvent): boolean => e.clientX !== pointer.x || e.clientY !== pointer.y;
