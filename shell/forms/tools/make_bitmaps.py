#!/usr/bin/env python3
"""Draws the three bitmaps that keydesk's forms show and writes them as
uncompressed BMP files (standard library only, deterministic output):

  TalvoNgMgr.bmp  32 x 32, 24 bits per pixel, 3126 bytes   (application bitmap)
  ._hand.bmp     320 x 242, 8 bits per pixel, 256-colour palette, 78518 bytes
                  (two hands, palms towards the viewer, thumbs inwards)
  wipe.bmp        96 x 96, 24 bits per pixel, 27702 bytes  (finger on the sensor)

Usage: make_bitmaps.py [output directory]   (default: ../bitmaps next to this file)
"""

import math
import os
import struct
import sys

# ---------------------------------------------------------------- BMP writing


def _bmp_header(width, height, bpp, palette_entries):
    row = (width * bpp // 8 + 3) & ~3
    image = row * height
    offset = 14 + 40 + 4 * palette_entries
    file_header = struct.pack("<2sIHHI", b"BM", offset + image, 0, 0, offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, image,
                              2835, 2835, palette_entries, 0)
    return file_header + info_header, row


def bmp24(pixels, width, height):
    """pixels[y][x] = (r, g, b), y = 0 at the top."""
    header, row = _bmp_header(width, height, 24, 0)
    out = bytearray(header)
    for y in range(height - 1, -1, -1):  # bottom-up rows
        line = bytearray()
        for r, g, b in pixels[y]:
            line += bytes((b, g, r))
        line += b"\0" * (row - len(line))
        out += line
    return bytes(out)


def bmp8(indices, palette, width, height):
    """indices[y][x] = palette index; palette: 256 (r, g, b)."""
    assert len(palette) == 256
    header, row = _bmp_header(width, height, 8, 256)
    out = bytearray(header)
    for r, g, b in palette:
        out += bytes((b, g, r, 0))
    for y in range(height - 1, -1, -1):
        line = bytearray(indices[y])
        line += b"\0" * (row - len(line))
        out += line
    return bytes(out)


# ---------------------------------------------------------------- geometry


def seg_dist(px, py, ax, ay, bx, by):
    """Distance from point p to the segment a-b."""
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / float(vx * vx + vy * vy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def rounded_rect_inside(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r


def mix(c1, c2, t):
    return tuple(int(round(a + (b - a) * t)) for a, b in zip(c1, c2))


# ---------------------------------------------------------------- TalvoNgMgr.bmp


def application_bitmap():
    """A USB token with a key on a blue tile."""
    w = h = 32
    tile_top, tile_bottom = (40, 96, 176), (18, 52, 112)
    px = []
    for y in range(h):
        line = []
        for x in range(w):
            c = (255, 255, 255)
            if rounded_rect_inside(x + 0.5, y + 0.5, 0.5, 0.5, 31.5, 31.5, 6):
                c = mix(tile_top, tile_bottom, y / 31.0)
            # connector (metal) and body of the token
            if 12 <= x <= 19 and 3 <= y <= 9:
                c = (205, 210, 215) if not (14 <= x <= 17 and 5 <= y <= 6) else (90, 95, 100)
            if rounded_rect_inside(x + 0.5, y + 0.5, 9.5, 9.5, 22.5, 29.5, 3):
                c = (245, 245, 240)
                # key: ring and shaft
                d = math.hypot(x + 0.5 - 16, y + 0.5 - 15.5)
                if 1.6 <= d <= 3.6:
                    c = (214, 160, 20)
                if 15 <= x <= 16 and 18 <= y <= 26:
                    c = (214, 160, 20)
                if 17 <= x <= 18 and y in (22, 23, 25, 26):
                    c = (214, 160, 20)
            line.append(c)
        px.append(line)
    return bmp24(px, w, h)


# ---------------------------------------------------------------- ._hand.bmp

HAND_W, HAND_H = 320, 242

# Palette: the first entries are the drawing colours, the rest a grey ramp.
BG, SKIN, OUTLINE, RIDGE_DARK, RIDGE_LIGHT, SHADE = range(6)
HAND_PALETTE = [
    (255, 255, 255),  # background
    (250, 221, 194),  # skin
    (128, 84, 60),    # outline
    (196, 140, 108),  # fingerprint ridge
    (244, 206, 176),  # between ridges
    (236, 198, 168),  # palm shading
]
HAND_PALETTE += [(v, v, v) for v in (int(i * 255 / (255 - len(HAND_PALETTE)))
                                     for i in range(256 - len(HAND_PALETTE)))]

# Left hand, palm towards the viewer: thumb on the right (towards the middle
# of the picture). Each finger is a capsule from its base to its tip.
# name: (base x, base y, tip x, tip y, radius)
LEFT_FINGERS = [
    ("little", 54, 136, 33, 74, 8.5),
    ("ring", 70, 128, 57, 44, 10),
    ("middle", 86, 126, 85, 30, 10.5),
    ("index", 103, 130, 112, 46, 10),
    ("thumb", 112, 188, 140, 132, 11),
]
PALM = (44, 118, 122, 222, 24)  # rounded rectangle x0, y0, x1, y1, corner radius
WRIST = (56, 196, 110, 242)


def _finger_shapes():
    """Both hands: (name, base, tip, radius) with the right hand mirrored."""
    shapes = []
    for side, sign in (("left", 1), ("right", -1)):
        for name, bx, by, tx, ty, r in LEFT_FINGERS:
            if sign < 0:
                bx, tx = HAND_W - bx, HAND_W - tx
            shapes.append((side + " " + name, (bx, by), (tx, ty), r))
    return shapes


def fingertip_centres():
    """Centre of each fingerprint pad (where a finger mark belongs)."""
    out = []
    for name, (bx, by), (tx, ty), r in _finger_shapes():
        length = math.hypot(bx - tx, by - ty)
        k = (r * 0.9) / length
        out.append((name, round(tx + (bx - tx) * k), round(ty + (by - ty) * k)))
    return out


def hand_bitmap():
    fingers = _finger_shapes()
    pads = fingertip_centres()

    def inside_palm(x, y):
        for mirror in (False, True):
            xx = HAND_W - x if mirror else x
            x0, y0, x1, y1, r = PALM
            if rounded_rect_inside(xx, y, x0, y0, x1, y1, r):
                return True
            wx0, wy0, wx1, wy1 = WRIST
            if wx0 <= xx <= wx1 and wy0 <= y <= wy1:
                return True
        return False

    def finger_at(x, y):
        for i, (_, (bx, by), (tx, ty), r) in enumerate(fingers):
            if seg_dist(x, y, bx, by, tx, ty) <= r:
                return i
        return -1

    def region(x, y):
        """0 outside, 1 palm, 2 + i finger i (fingers drawn over the palm)."""
        f = finger_at(x, y)
        if f >= 0:
            return 2 + f
        return 1 if inside_palm(x, y) else 0

    grid = [[region(x + 0.5, y + 0.5) for x in range(HAND_W)] for y in range(HAND_H)]
    out = []
    for y in range(HAND_H):
        line = []
        for x in range(HAND_W):
            g = grid[y][x]
            if g == 0:
                line.append(BG)
                continue
            edge = False
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                nx, ny = x + dx, y + dy
                n = grid[ny][nx] if 0 <= nx < HAND_W and 0 <= ny < HAND_H else 0
                # outline against the background, and the finger edges that
                # lie over the palm only near the finger (short crease lines)
                if n == 0 or (n != g and g >= 2 and n >= 2):
                    edge = True
            if edge:
                line.append(OUTLINE)
                continue
            c = SKIN if g >= 2 else SHADE
            for name, cx, cy in pads:
                d = math.hypot((x + 0.5 - cx) / 0.8, y + 0.5 - cy)
                if d <= 7.5:
                    c = RIDGE_DARK if int(d / 1.6) % 2 == 0 else RIDGE_LIGHT
            line.append(c)
        out.append(line)
    return bmp8(out, HAND_PALETTE, HAND_W, HAND_H)


# ---------------------------------------------------------------- wipe.bmp


def wipe_bitmap():
    """A finger touching a fingerprint sensor with its green light on."""
    w = h = 96
    px = []
    for y in range(h):
        line = []
        for x in range(w):
            fx, fy = x + 0.5, y + 0.5
            c = mix((236, 242, 248), (206, 218, 232), y / 95.0)
            # sensor housing and its glowing window
            if rounded_rect_inside(fx, fy, 14, 40, 82, 90, 10):
                c = (58, 62, 70)
            if rounded_rect_inside(fx, fy, 22, 48, 74, 82, 7):
                d = min(fx - 22, 74 - fx, fy - 48, 82 - fy)
                c = mix((60, 210, 90), (24, 110, 50), min(1.0, d / 10.0))
            # the finger comes from the top and rests on the window
            if seg_dist(fx, fy, 48, -10, 48, 50) <= 17:
                c = (246, 214, 186)
                d = math.hypot((fx - 48) / 0.85, fy - 50)
                if d <= 14 and fy > 30:
                    c = (176, 120, 92) if int(d * 0.9) % 2 == 0 else (232, 190, 160)
                if abs(seg_dist(fx, fy, 48, -10, 48, 50) - 17) < 1.2:
                    c = (128, 84, 60)
            line.append(c)
        px.append(line)
    return bmp24(px, w, h)


# ---------------------------------------------------------------- main

EXPECTED = {"TalvoNgMgr.bmp": 3126, "._hand.bmp": 78518, "wipe.bmp": 27702}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "bitmaps")
    os.makedirs(out_dir, exist_ok=True)
    images = {
        "TalvoNgMgr.bmp": application_bitmap(),
        "._hand.bmp": hand_bitmap(),
        "wipe.bmp": wipe_bitmap(),
    }
    for name, data in images.items():
        if len(data) != EXPECTED[name]:
            raise SystemExit("%s: %d bytes, expected %d" % (name, len(data), EXPECTED[name]))
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
