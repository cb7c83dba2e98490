#!/usr/bin/env python3
"""The window picture's check on pictures drawn here: a card counts only the text drawn inside it,
not that of a tab in the card's colour above it."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "scripts", "check_window_picture.py")
PAGE = (0x10, 0x18, 0x27)
CARD = (0x18, 0x24, 0x38)
TAB_SELECTED = (0x36, 0xCB, 0xA3)
INK = (0xE8, 0xEE, 0xF9)
WIDTH, HEIGHT = 400, 300


def write_png(path, pixels):
    raw = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel)
                   for row in pixels)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw)))
        out.write(chunk(b"IEND", b""))


def fill(pixels, box, colour):
    left, top, right, bottom = box
    for y in range(top, bottom):
        for x in range(left, right):
            pixels[y][x] = colour


def window(left_card_text, right_card_text):
    """A window like the smoke test's: two tabs over the left card, one selected and one in the
    card's colour, both with text, and a card in each half with a block of text when asked."""
    pixels = [[PAGE] * WIDTH for _ in range(HEIGHT)]
    fill(pixels, (10, 5, 70, 25), TAB_SELECTED)
    fill(pixels, (75, 5, 150, 25), CARD)
    fill(pixels, (85, 10, 140, 20), INK)  # 550 pixels of the second tab's title
    for (left, right), text in (((10, 190), left_card_text), ((210, 390), right_card_text)):
        fill(pixels, (left, 30, right, 290), CARD)
        if text:
            fill(pixels, (left + 20, 40, left + 50, 60), INK)  # 600 pixels of a channel's name
    return pixels


class CheckWindowPictureTest(unittest.TestCase):
    def check(self, pixels):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "window.png")
            write_png(path, pixels)
            run = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_verdicts(self):
        cases = [
            ("text in both cards", True, True, 0),
            ("no text in the left card, only in the tabs above it", False, True, 1),
            ("no text in the right card", True, False, 1),
        ]
        for what, left, right, expected in cases:
            with self.subTest(what):
                status, verdict = self.check(window(left, right))
                self.assertEqual(status, expected, verdict)

    def test_the_left_card_is_measured_without_the_tabs(self):
        status, verdict = self.check(window(True, True))
        self.assertEqual(status, 0, verdict)
        self.assertIn("left card 180x260 with 600 text pixels", verdict)
        self.assertIn("right card 180x260 with 600 text pixels", verdict)


if __name__ == "__main__":
    unittest.main()
