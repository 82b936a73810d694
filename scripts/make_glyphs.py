#!/usr/bin/python3
"""Writes the exception box's button glyphs: eight 16x16 bitmaps of 32 bits
per pixel with alpha (blue, green, red, alpha; alpha 255 opaque), drawn from
shapes with 4x4 supersampling so that their edges are half transparent.

    make_glyphs.py OUTPUT_DIR

Each file is a .bmp of 14 + 40 + 1024 bytes: the resource compiler drops the
14-byte file header, which leaves the 1064-byte resource the box accepts.
Common image tools write a larger (BITMAPV4/V5) header for images with alpha,
which the box rejects by size, so the header is written here.
"""
import math
import os
import struct
import sys

SIZE = 16
SUB = 4  # samples per pixel and axis

# name -> list of layers; a layer is (inside(x, y) -> bool, (r, g, b)); later
# layers cover earlier ones. Coordinates are in pixels, (0, 0) the top left.


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) <= r


def ring(cx, cy, r0, r1, gap_from=None, gap_to=None):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not r0 <= d <= r1:
            return False
        if gap_from is None:
            return True
        a = math.degrees(math.atan2(cy - y, x - cx)) % 360
        return not gap_from <= a <= gap_to
    return inside


def polygon(points):
    def inside(x, y):
        n, c = len(points), False
        for i in range(n):
            (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
            if (y0 > y) != (y1 > y) and x < (x1 - x0) * (y - y0) / (y1 - y0) + x0:
                c = not c
        return c
    return inside


def line(x0, y0, x1, y1, w):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= w / 2
    return inside


DARK = (40, 40, 40)
WHITE = (255, 255, 255)
GLYPHS = {
    "MEIMAIL": [
        (rect(1, 3.5, 15, 13), DARK), (rect(2, 4.5, 14, 12), (250, 246, 220)),
        (line(2, 4.5, 8, 9, 1.2), DARK), (line(8, 9, 14, 4.5, 1.2), DARK),
    ],
    "MEISAVE": [
        (rect(1.5, 1.5, 14.5, 14.5), (30, 60, 150)), (rect(4, 1.5, 12, 6), (220, 220, 220)),
        (rect(9, 2.5, 11, 5), (30, 60, 150)), (rect(3.5, 8.5, 12.5, 14.5), WHITE),
        (rect(4.5, 10, 11.5, 11), (160, 160, 160)), (rect(4.5, 12, 11.5, 13), (160, 160, 160)),
    ],
    "MEIPRINT": [
        (rect(4, 1, 12, 6), WHITE), (rect(1, 5.5, 15, 12), (110, 110, 120)),
        (rect(2, 6.5, 14, 11), (170, 170, 180)), (disc(12.5, 8, 0.9), (40, 200, 40)),
        (rect(4, 10, 12, 15), WHITE), (rect(5, 11.5, 11, 12.3), (120, 120, 120)),
        (rect(5, 13, 10, 13.8), (120, 120, 120)),
    ],
    "MEISHOW": [
        (rect(2, 1, 12, 15), DARK), (rect(3, 2, 11, 14), WHITE),
        (rect(4.5, 4, 9.5, 4.8), (100, 100, 100)), (rect(4.5, 6, 9.5, 6.8), (100, 100, 100)),
        (rect(4.5, 8, 8, 8.8), (100, 100, 100)),
        (line(11, 11, 14.5, 14.5, 2), (120, 80, 30)),
        (ring(9.5, 9.5, 2.2, 3.4), (30, 30, 30)), (disc(9.5, 9.5, 2.2), (200, 230, 255)),
    ],
    "MEICONTINUE": [
        (polygon([(3, 1.5), (14, 8), (3, 14.5)]), (20, 110, 20)),
        (polygon([(4.3, 3.8), (11.7, 8), (4.3, 12.2)]), (60, 200, 60)),
    ],
    "MEIRESTART": [
        (ring(8, 8.5, 4, 6.5, 20, 80), (30, 90, 200)),
        (polygon([(10.5, 0.5), (15.5, 4.5), (9.5, 7.5)]), (30, 90, 200)),
    ],
    "MEICLOSE": [
        (disc(8, 8, 7), (170, 20, 20)), (disc(8, 8, 6), (225, 50, 40)),
        (line(5, 5, 11, 11, 2.2), WHITE), (line(11, 5, 5, 11, 2.2), WHITE),
    ],
    "MEICANTCONTINUE": [
        (polygon([(3, 1.5), (14, 8), (3, 14.5)]), (120, 120, 120)),
        (polygon([(4.3, 3.8), (11.7, 8), (4.3, 12.2)]), (185, 185, 185)),
        (line(2, 14, 14, 2, 2.2), (210, 30, 30)),
    ],
}


def render(layers):
    """Rows of (b, g, r, a), row 0 the top."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    x, y = px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB
                    colour = None
                    for inside, c in layers:
                        if inside(x, y):
                            colour = c
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += colour[i]
            if covered:
                r, g, b = (round(a / covered) for a in acc)
                alpha = round(255 * covered / (SUB * SUB))
            else:
                r = g = b = alpha = 0
            row.append((b, g, r, alpha))
        rows.append(row)
    return rows


def bmp(rows):
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for b, g, r, a in row:
            pixels += bytes((b, g, r, a))
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 32, 0, len(pixels), 2835, 2835, 0, 0)
    assert len(info) == 40 and len(pixels) == 1024
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, layers in GLYPHS.items():
        data = bmp(render(layers))
        path = os.path.join(out, name.lower() + ".bmp")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
