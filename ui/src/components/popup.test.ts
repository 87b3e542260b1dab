import { describe, expect, test } from 'vitest';
import { placeList } from './popup.svelte';

// A field 32 px high; 4 px between it and its list and 4 px at the edge leave `room - 8` on a side.
const at = (top: number) => ({ top, bottom: top + 32 });

describe('where a suggestion list opens', () => {
  test.each([
    { name: 'fits below', field: at(100), room: { top: 0, bottom: 640 }, natural: 200, up: false, maxHeight: 224 },
    { name: 'fits below exactly', field: at(300), room: { top: 0, bottom: 540 }, natural: 200, up: false, maxHeight: 200 },
    { name: 'a pixel too tall for below, more room above', field: at(300), room: { top: 0, bottom: 540 }, natural: 201, up: true, maxHeight: 224 },
    { name: 'near the bottom', field: at(500), room: { top: 0, bottom: 640 }, natural: 200, up: true, maxHeight: 224 },
    { name: 'taller than the tallest list, fits below at that height', field: at(100), room: { top: 0, bottom: 640 }, natural: 400, up: false, maxHeight: 224 },
    { name: 'above, no higher than the room there', field: at(400), room: { top: 200, bottom: 520 }, natural: 224, up: true, maxHeight: 192 },
    { name: 'fits nowhere, more room below', field: at(140), room: { top: 0, bottom: 330 }, natural: 224, up: false, maxHeight: 150 },
    { name: 'fits nowhere, more room above', field: at(150), room: { top: 0, bottom: 330 }, natural: 224, up: true, maxHeight: 142 },
    { name: 'fits nowhere, as much room on each side', field: at(150), room: { top: 0, bottom: 332 }, natural: 224, up: false, maxHeight: 142 },
    { name: 'hardly room below: about one option', field: at(20), room: { top: 0, bottom: 80 }, natural: 100, up: false, maxHeight: 48 },
    { name: 'hardly room above: about one option', field: at(60), room: { top: 30, bottom: 110 }, natural: 100, up: true, maxHeight: 48 },
  ])('$name', ({ field, room, natural, up, maxHeight }) => {
    expect(placeList(field, room, natural)).toEqual({ up, maxHeight });
  });
});
