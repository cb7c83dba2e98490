#!/usr/bin/env python3
"""Draws the tick of a ticked check box, dark on the window's mint accent, into ui/check.png.

The committed picture was made with this script; run it again only to change it. It is drawn
large and scaled down by Qt to the indicator's size, so it stays sharp on high-density screens.
"""
import math
import sys
from pathlib import Path

from make_icon import png

SIZE = 48
SAMPLES = 4  # per axis and pixel, for smooth edges
INK = (0x0B, 0x29, 0x23)  # the text colour of the accented buttons
STROKE = ((0.20, 0.52), (0.41, 0.72), (0.80, 0.29))
HALF_WIDTH = 0.075


def distance_to_segment(x, y, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    t = max(0.0, min(1.0, ((x - a[0]) * dx + (y - a[1]) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - a[0] - t * dx, y - a[1] - t * dy)


def on_stroke(x, y):
    return any(distance_to_segment(x, y, a, b) <= HALF_WIDTH for a, b in zip(STROKE, STROKE[1:]))


def render():
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            covered = sum(
                on_stroke((px + (sx + 0.5) / SAMPLES) / SIZE, (py + (sy + 0.5) / SAMPLES) / SIZE)
                for sy in range(SAMPLES)
                for sx in range(SAMPLES)
            )
            row.append(INK + (255 * covered // SAMPLES**2,) if covered else (0, 0, 0, 0))
        rows.append(row)
    return rows


def main():
    default = Path(__file__).resolve().parent.parent / "ui" / "check.png"
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    target.write_bytes(png(render()))


if __name__ == "__main__":
    main()
