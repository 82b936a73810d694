#!/usr/bin/python3
"""Writes the glyphs of the painting test's resource library:
  meiprint.bmp  a well-formed 1064-byte glyph of four bands, left to right:
                opaque red, transparent white, half-opaque (alpha 127) blue,
                opaque green (4 columns each)
  meimail.bmp   a 24-bit 16 x 16 bitmap: an 808-byte resource, the wrong size

    make_test_glyphs.py OUTPUT_DIR
"""
import os
import struct
import sys

BANDS = [(0, 0, 255, 255), (255, 255, 255, 0), (255, 0, 0, 127), (0, 255, 0, 255)]  # b, g, r, a


def bmp(bits, pixels):
    info = struct.pack("<IiiHHIIiiII", 40, 16, 16, 1, bits, 0, len(pixels), 0, 0, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    return head + info + pixels


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    good = bytearray()
    for _ in range(16):
        for x in range(16):
            good += bytes(BANDS[x // 4])
    with open(os.path.join(out, "meiprint.bmp"), "wb") as f:
        f.write(bmp(32, bytes(good)))
    with open(os.path.join(out, "meimail.bmp"), "wb") as f:
        f.write(bmp(24, bytes([0x40, 0x80, 0xC0]) * 256))


if __name__ == "__main__":
    main()
