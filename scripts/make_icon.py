#!/usr/bin/env python3
"""Draws the program's icon, a white speech bubble on a rounded mint square, into assets/app.ico.

The committed icon was made with this script; run it again only to change the picture. The small
sizes are stored as 32-bit bitmaps, the 256-pixel one as PNG, as Windows icon files do.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4  # per axis and pixel, for smooth edges

TOP = (0x36, 0xCB, 0xA3)
BOTTOM = (0x1D, 0x8F, 0x76)
BUBBLE = (0xFF, 0xFF, 0xFF)
DOTS = (0x10, 0x18, 0x27)


def in_rounded_square(x, y):
    margin, radius = 0.04, 0.22
    lo, hi = margin + radius, 1 - margin - radius
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    return margin <= x <= 1 - margin and margin <= y <= 1 - margin and dx * dx + dy * dy <= radius * radius


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])

    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return not ((s1 < 0 or s2 < 0 or s3 < 0) and (s1 > 0 or s2 > 0 or s3 > 0))


def in_bubble(x, y):
    ellipse = ((x - 0.5) / 0.31) ** 2 + ((y - 0.46) / 0.25) ** 2 <= 1
    return ellipse or in_triangle(x, y, (0.30, 0.58), (0.22, 0.82), (0.48, 0.68))


def in_dot(x, y):
    return any(math.hypot(x - cx, y - 0.46) <= 0.05 for cx in (0.37, 0.5, 0.63))


def colour_at(x, y):
    """The colour and coverage of one sample, front layer first."""
    if not in_rounded_square(x, y):
        return None
    if in_dot(x, y):
        return DOTS
    if in_bubble(x, y):
        return BUBBLE
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))


def render(size):
    """Rows of (r, g, b, a) pixels, top row first, premultiplied averaging of the samples."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        r, g, b, covered = r + c[0], g + c[1], b + c[2], covered + 1
            if covered:
                row.append((r // covered, g // covered, b // covered, 255 * covered // SAMPLES**2))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bitmap(rows):
    size = len(rows)
    # The height counts the colour rows and the mask rows; rows go bottom up.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for i, p in enumerate(row):
            if p[3] == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bytes(bits)
    return header + pixels + mask


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets" / "app.ico"
    images = [(size, png(render(size)) if size == 256 else bitmap(render(size))) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(directory + entries + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
