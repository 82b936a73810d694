#!/usr/bin/python3
"""Writes Orquelia's main icon: a 32x32, 16-colour .ico (one 4-bit image with
its transparency mask) of an orchid under a small cloud, drawn from shapes.

    make_icon.py OUTPUT.ico
"""
import math
import struct
import sys

W = H = 32
# The standard 16-colour palette (R, G, B), index = colour number.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
DARK_MAGENTA, MAGENTA, YELLOW, GREEN, DARK_GREEN, WHITE, SILVER, GREY = 5, 13, 11, 10, 2, 15, 7, 8


def picture():
    """Colour index per pixel, None where the icon is transparent; row 0 is the top."""
    px = [[None] * W for _ in range(H)]

    def disc(cx, cy, r, colour, edge=None):
        for y in range(H):
            for x in range(W):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if d <= r:
                    px[y][x] = edge if edge is not None and d > r - 1 else colour

    # The cloud (Nimbo3x) at the top left.
    for cx, cy, r in ((6, 7, 4), (11, 5, 5), (16, 7, 4)):
        disc(cx, cy, r, WHITE, SILVER)
    # The stem and a leaf.
    for y in range(20, 31):
        px[y][19] = px[y][20] = DARK_GREEN
    for i in range(7):
        px[27 - i // 2][21 + i] = GREEN
        px[28 - i // 2][21 + i] = DARK_GREEN
    # The orchid: five petals around a lip.
    for k in range(5):
        a = -math.pi / 2 + k * 2 * math.pi / 5
        disc(20 + 6 * math.cos(a), 15 + 6 * math.sin(a), 4.2, MAGENTA, DARK_MAGENTA)
    disc(20, 15, 3, YELLOW, DARK_MAGENTA)
    return px


def ico(px):
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(H)):   # DIB rows run from the bottom up
        for x in range(0, W, 2):
            hi, lo = (px[y][x] or 0), (px[y][x + 1] or 0)
            xor.append(hi << 4 | lo)
        bits = 0
        for x in range(W):
            bits = bits << 1 | (1 if px[y][x] is None else 0)
        mask += struct.pack(">I", bits)   # one bit a pixel, rows of 32 bits
    header = struct.pack("<IiiHHIIiiII", 40, W, 2 * H, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in PALETTE)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", W, H, 16, 0, 1, 4, len(image), 22)
    return directory + image


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(ico(picture()))


if __name__ == "__main__":
    main()
