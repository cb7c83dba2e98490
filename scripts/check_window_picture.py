#!/usr/bin/env python3
"""Checks a picture of the main window that the smoke test saved: both connection cards are there,
each with text drawn in it. A platform without fonts draws the window's shapes but no glyph.

Usage: check_window_picture.py PICTURE.png   (exit 0 with a one-line verdict, else 1)
"""
import struct
import sys
import zlib

CARD = (0x18, 0x24, 0x38)  # the cards' background in the window's style sheet
# Light pixels in a card are glyphs: the card, its border and its buttons are all dark.
INK_LUMINANCE = 140
MIN_CARD_PIXELS = 40000  # a card is about 340 x 420 pixels, much of it its own background
MIN_INK_PIXELS = 400     # the channel's name alone, at 20 px, gives more than that


def read_png(path):
    """Width, height and rows of (r, g, b) for an 8-bit, non-interlaced RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG (depth {depth}, colour type {colour})")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def card_box(rows, x_from, x_to):
    """The bounding box of the card within the columns [x_from, x_to), and its size in pixels.

    The card is the largest connected area of the card colour there: a tab drawn in the same
    colour above it is an area of its own and must not widen the box, or its text would count
    as the card's.
    """
    def is_card(x, y):
        return all(abs(a - b) <= 2 for a, b in zip(rows[y][x], CARD))

    height = len(rows)
    seen = set()
    best, best_count = None, 0
    for y0 in range(height):
        for x0 in range(x_from, x_to):
            if (x0, y0) in seen or not is_card(x0, y0):
                continue
            seen.add((x0, y0))
            stack, count = [(x0, y0)], 0
            left, top, right, bottom = x0, y0, x0, y0
            while stack:
                x, y = stack.pop()
                count += 1
                left, top, right, bottom = min(left, x), min(top, y), max(right, x), max(bottom, y)
                for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if (x_from <= nx < x_to and 0 <= ny < height and (nx, ny) not in seen
                            and is_card(nx, ny)):
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            if count > best_count:
                best, best_count = (left, top, right, bottom), count
    if best_count < MIN_CARD_PIXELS:
        return None, best_count
    return best, best_count


def ink(rows, box):
    left, top, right, bottom = box
    return sum(1 for y in range(top, bottom + 1) for x in range(left, right + 1)
               if (299 * rows[y][x][0] + 587 * rows[y][x][1] + 114 * rows[y][x][2]) // 1000
               > INK_LUMINANCE)


def main():
    width, height, rows = read_png(sys.argv[1])
    verdicts, good = [], True
    for side, (x_from, x_to) in (("left", (0, width // 2)), ("right", (width // 2, width))):
        box, pixels = card_box(rows, x_from, x_to)
        if box is None:
            verdicts.append(f"no {side} card ({pixels} card pixels)")
            good = False
            continue
        glyphs = ink(rows, box)
        verdicts.append(f"{side} card {box[2] - box[0] + 1}x{box[3] - box[1] + 1} "
                        f"with {glyphs} text pixels")
        good = good and glyphs >= MIN_INK_PIXELS
    print(f"{width}x{height}: " + "; ".join(verdicts))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
