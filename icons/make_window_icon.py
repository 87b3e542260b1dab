#!/usr/bin/env python3
"""Draws the program's icon: a white serif "Q" on a rounded square in the accent colour #7a1f2b.

Writes the window icon as raw 32x32 RGBA (window-icon-32x32.rgba, embedded at build time) and the
PNG icons 32x32.png, 128x128.png and 128x128@2x.png. Standard library only, so the output can be
made again anywhere:  python3 icons/make_window_icon.py
"""
import math
import os
import struct
import zlib

ACCENT = (0x7A, 0x1F, 0x2B)
WHITE = (0xFF, 0xFF, 0xFF)
SUB = 8  # samples per pixel edge


def in_rounded_square(u, v, r=0.22):
    # Distance from the inner rectangle whose corners are rounded by r.
    dx = max(r - u, 0.0, u - (1.0 - r))
    dy = max(r - v, 0.0, v - (1.0 - r))
    return dx * dx + dy * dy <= r * r


def in_ellipse(u, v, cx, cy, rx, ry, tilt):
    c, s = math.cos(tilt), math.sin(tilt)
    x, y = u - cx, v - cy
    x, y = x * c + y * s, -x * s + y * c
    return (x / rx) ** 2 + (y / ry) ** 2 <= 1.0


def in_tail(u, v):
    # A tapering stroke leaving the bowl at the bottom and sweeping to the lower right.
    ax, ay, bx, by = 0.47, 0.69, 0.80, 0.86
    dx, dy = bx - ax, by - ay
    t = ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)
    if t < 0.0 or t > 1.0:
        return False
    px, py = ax + t * dx, ay + t * dy
    sag = 0.035 * math.sin(math.pi * t)  # a slight downward curve
    half = 0.060 * (1.0 - t) + 0.022 * t
    return math.hypot(u - px, v - (py + sag)) <= half


def in_q(u, v):
    # Thick sides and thin top and bottom give the bowl its serif stress; the counter is tilted.
    bowl = in_ellipse(u, v, 0.50, 0.47, 0.275, 0.305, 0.0) and not in_ellipse(
        u, v, 0.505, 0.47, 0.165, 0.238, -0.18)
    return bowl or in_tail(u, v)


def render(size):
    px = bytearray()
    for y in range(size):
        for x in range(size):
            square = q = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    u = (x + (sx + 0.5) / SUB) / size
                    v = (y + (sy + 0.5) / SUB) / size
                    if in_rounded_square(u, v):
                        square += 1
                        if in_q(u, v):
                            q += 1
            n = SUB * SUB
            if square == 0:
                px += bytes(4)
                continue
            w = q / square
            rgb = [round(ACCENT[i] * (1 - w) + WHITE[i] * w) for i in range(3)]
            px += bytes(rgb + [round(255 * square / n)])
    return bytes(px)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icon = render(32)
    assert len(icon) == 4096
    with open(os.path.join(here, "window-icon-32x32.rgba"), "wb") as f:
        f.write(icon)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(size, icon if size == 32 else render(size)))


if __name__ == "__main__":
    main()
