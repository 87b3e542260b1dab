#!/usr/bin/env python3
"""Draws the three tray pictures (ready, recording, error) as 512 x 512 RGBA PNGs.

Only the standard library is used: every shape is a signed distance function, its coverage of a
pixel gives the anti-aliased alpha, and the pixels are written with zlib and struct. Run it from
anywhere; it writes tray-ready.png, tray-recording.png and tray-error.png next to itself.
"""
import math
import os
import struct
import zlib

SIZE = 512
C = SIZE / 2

BURGUNDY = (0x7A, 0x1F, 0x2B)
BURGUNDY_DARK = (0x4E, 0x12, 0x1A)
BURGUNDY_LIGHT = (0xC2, 0x3A, 0x4C)
WHITE = (0xFF, 0xFF, 0xFF)


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, half_width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half_width


def capsule(ax, ay, bx, by, r):
    """A segment from a to b with round ends of radius r."""
    def sd(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - r
    return sd


def arc(cx, cy, r, half_width, from_deg, to_deg):
    """Part of a ring between two angles (degrees, y pointing down), with round ends."""
    a0, a1 = math.radians(from_deg), math.radians(to_deg)
    ends = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (a0, a1)]

    def sd(x, y):
        a = math.atan2(y - cy, x - cx) % (2 * math.pi)
        lo, hi = a0 % (2 * math.pi), a1 % (2 * math.pi)
        inside = lo <= a <= hi if lo <= hi else (a >= lo or a <= hi)
        if inside:
            return abs(math.hypot(x - cx, y - cy) - r) - half_width
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half_width
    return sd


def triangle(points, rounding):
    """A convex triangle with rounded corners (inset by `rounding`, then grown by it)."""
    (x0, y0), (x1, y1), (x2, y2) = points

    def seg(px, py, ax, ay, bx, by):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - ax - vx * t, py - ay - vy * t)

    def side(px, py, ax, ay, bx, by):
        return (bx - ax) * (py - ay) - (by - ay) * (px - ax)

    def sd(x, y):
        d = min(seg(x, y, x0, y0, x1, y1), seg(x, y, x1, y1, x2, y2), seg(x, y, x2, y2, x0, y0))
        s = [side(x, y, x0, y0, x1, y1), side(x, y, x1, y1, x2, y2), side(x, y, x2, y2, x0, y0)]
        inside = all(v >= 0 for v in s) or all(v <= 0 for v in s)
        return (-d if inside else d) - rounding
    return sd


def render(layers):
    """layers: (signed distance, colour) painted in order over a transparent background."""
    rows = []
    for j in range(SIZE):
        row = bytearray(b"\x00")  # filter type: none
        y = j + 0.5
        for i in range(SIZE):
            x = i + 0.5
            r = g = b = a = 0.0
            for sd, (cr, cg, cb) in layers:
                cov = max(0.0, min(1.0, 0.5 - sd(x, y)))
                if cov == 0.0:
                    continue
                # "over" compositing, premultiplied
                r = cr * cov + r * (1 - cov)
                g = cg * cov + g * (1 - cov)
                b = cb * cov + b * (1 - cov)
                a = cov + a * (1 - cov)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += b"\x00\x00\x00\x00"
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def microphone(colour):
    """Capsule, holder arc, stem and foot."""
    return [
        (capsule(C, 150, C, 250, 58), colour),
        (arc(C, 230, 100, 14, 0, 180), colour),
        (capsule(C, 330, C, 380, 14), colour),
        (capsule(C - 60, 384, C + 60, 384, 14), colour),
    ]


def ready():
    return [(circle(C, C, 240), BURGUNDY)] + microphone(WHITE)


def recording():
    # The record symbol: a white ring around a bright dot on the burgundy disc.
    return [
        (circle(C, C, 240), BURGUNDY),
        (ring(C, C, 168, 22), WHITE),
        (circle(C, C, 118), BURGUNDY_LIGHT),
        (circle(C - 36, C - 40, 30), (0xE0, 0x6A, 0x78)),
    ]


def error():
    # A warning triangle with an exclamation mark on a darker disc.
    tri = triangle([(C, 104), (C + 168, 392), (C - 168, 392)], 24)
    return [
        (circle(C, C, 240), BURGUNDY_DARK),
        (tri, WHITE),
        (capsule(C, 200, C, 300, 20), BURGUNDY),
        (circle(C, 345, 22), BURGUNDY),
    ]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, layers in (("ready", ready()), ("recording", recording()), ("error", error())):
        with open(os.path.join(here, f"tray-{name}.png"), "wb") as f:
            f.write(png(render(layers)))


if __name__ == "__main__":
    main()
