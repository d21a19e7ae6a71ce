#!/usr/bin/env python3
"""Draws keydesk's application icon (a USB token with a key hole) and writes
it as PNG files in the hicolor theme sizes (standard library only,
deterministic output):

  <out>/<N>x<N>/apps/io.keydesk.Keydesk.png  for N in 16 24 32 48 64 128 256

Usage: make_icon.py [output directory]   (default: ../icons/hicolor next to this file)
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
NAME = "io.keydesk.Keydesk.png"
SUPERSAMPLE = 4

BODY = (31, 78, 140)
BODY_EDGE = (18, 48, 92)
METAL = (196, 202, 210)
METAL_HOLE = (92, 98, 108)
GOLD = (236, 178, 46)
HOLE = (18, 48, 92)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def sample(u, v):
    """Colour (r, g, b, a) of the icon at unit coordinates u, v (0..1)."""
    # Key hole on a gold disc in the middle of the body.
    if (u - 0.5) ** 2 + (v - 0.60) ** 2 <= 0.045 ** 2 or \
            (abs(u - 0.5) <= 0.022 and 0.60 <= v <= 0.72):
        return HOLE + (255,)
    if (u - 0.5) ** 2 + (v - 0.62) ** 2 <= 0.15 ** 2:
        return GOLD + (255,)
    if rounded_rect(u, v, 0.26, 0.30, 0.74, 0.96, 0.08):
        inner = rounded_rect(u, v, 0.29, 0.33, 0.71, 0.93, 0.06)
        return (BODY if inner else BODY_EDGE) + (255,)
    # The connector with its two contact windows.
    if 0.34 <= u <= 0.66 and 0.04 <= v <= 0.32:
        if (0.39 <= u <= 0.46 or 0.54 <= u <= 0.61) and 0.10 <= v <= 0.17:
            return METAL_HOLE + (255,)
        return METAL + (255,)
    return (0, 0, 0, 0)


def render(size):
    rows = []
    n = SUPERSAMPLE
    for y in range(size):
        row = bytearray([0])  # filter type: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = sample((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3]
            if alpha:
                px = [round(acc[i] / alpha) for i in range(3)] + [round(alpha / (n * n))]
            else:
                px = [0, 0, 0, 0]
            row.extend(px)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons", "hicolor")
    for size in SIZES:
        folder = os.path.join(out, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, NAME), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
