#!/usr/bin/env python3
"""Draws the window's images (title-bar icons and the first display picture) as PNG files.

Run from anywhere: python3 resources/image/draw_images.py
Each icon is a few strokes (segments, polylines, arcs, dots) rasterised with 4x4 supersampling
into an RGBA picture on a transparent background. Only the standard library is used.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4

BUTTON_GREY = (121, 121, 134)
MENU_GREY = (121, 120, 130)
DARK_GREY = (74, 74, 74)


def write_png(path, width, height, rows):
    """rows: list of bytes objects, each width*4 RGBA bytes."""
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


class Icon:
    def __init__(self, width, height, colour, stroke):
        self.width, self.height, self.colour, self.stroke = width, height, colour, stroke
        self.segments = []  # (ax, ay, bx, by, half width)
        self.discs = []  # (cx, cy, radius)

    def polyline(self, points, closed=False, stroke=None):
        half = (stroke or self.stroke) / 2.0
        pairs = list(zip(points, points[1:]))
        if closed:
            pairs.append((points[-1], points[0]))
        for (ax, ay), (bx, by) in pairs:
            self.segments.append((ax, ay, bx, by, half))

    def arc(self, cx, cy, radius, start_deg, end_deg, stroke=None, steps=48):
        points = []
        for i in range(steps + 1):
            a = math.radians(start_deg + (end_deg - start_deg) * i / steps)
            points.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
        self.polyline(points, stroke=stroke)

    def dot(self, cx, cy, radius):
        self.discs.append((cx, cy, radius))

    def covered(self, x, y):
        for ax, ay, bx, by, half in self.segments:
            if segment_distance(x, y, ax, ay, bx, by) <= half:
                return True
        for cx, cy, r in self.discs:
            if math.hypot(x - cx, y - cy) <= r:
                return True
        return False

    def save(self, name):
        r, g, b = self.colour
        rows = []
        for y in range(self.height):
            row = bytearray()
            for x in range(self.width):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if self.covered(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                            hits += 1
                alpha = round(255 * hits / (SAMPLES * SAMPLES))
                row += bytes((r, g, b, alpha)) if alpha else bytes(4)
            rows.append(bytes(row))
        write_png(os.path.join(HERE, name), self.width, self.height, rows)


def button(colour=BUTTON_GREY):
    return Icon(44, 48, colour, 1.6)


def menu_entry():
    return Icon(24, 24, DARK_GREY, 1.5)


def main():
    icon = button()
    icon.polyline([(25.5, 15), (17.5, 24), (25.5, 33)])
    icon.save("button/back.png")

    icon = button(MENU_GREY)
    for y in (17, 24, 31):
        icon.polyline([(14, y), (30, y)], stroke=2.0)
    icon.save("button/menu.png")

    icon = button()
    icon.polyline([(15, 24), (29, 24)])
    icon.save("button/min.png")

    icon = button()
    icon.polyline([(15, 17), (29, 17), (29, 31), (15, 31)], closed=True)
    icon.save("button/max.png")

    icon = button()
    icon.polyline([(15, 20.5), (26, 20.5), (26, 31.5), (15, 31.5)], closed=True)
    icon.polyline([(18.5, 20.5), (18.5, 17), (29.5, 17), (29.5, 28), (26, 28)])
    icon.save("button/normal.png")

    icon = button()
    icon.polyline([(16, 18), (28, 30)])
    icon.polyline([(28, 18), (16, 30)])
    icon.save("button/close.png")

    icon = menu_entry()
    for sx, sy in ((1, 1), (-1, 1), (1, -1), (-1, -1)):
        cx, cy = 12 - sx * 8, 12 - sy * 8
        icon.polyline([(cx, cy + sy * 5), (cx, cy), (cx + sx * 5, cy)])
    icon.save("button/fullscreen.png")

    icon = menu_entry()
    icon.polyline([(4.5, 2.5), (19.5, 2.5), (19.5, 21.5), (4.5, 21.5)], closed=True)
    icon.polyline([(7.5, 5.8), (16.5, 5.8)], stroke=1.2)
    icon.arc(12, 11.3, 2.6, 190, 360 + 90, stroke=1.5)
    icon.polyline([(12, 13.9), (12, 15.4)], stroke=1.5)
    icon.dot(12, 18, 1.0)
    icon.save("button/help.png")

    icon = menu_entry()
    icon.arc(12, 12, 9, 0, 360, steps=96)
    icon.dot(12, 7.2, 1.1)
    icon.polyline([(12, 10.6), (12, 17)], stroke=1.8)
    icon.save("button/about.png")

    icon = menu_entry()
    icon.polyline([(3, 5.5), (9.5, 5.5), (11.5, 8), (21, 8), (21, 19.5), (3, 19.5)], closed=True)
    icon.polyline([(3, 10.5), (21, 10.5)], stroke=1.2)
    icon.save("button/folder.png")

    white = bytes((255, 255, 255, 255)) * 720
    write_png(os.path.join(HERE, "tovaren.png"), 720, 1280, [white] * 1280)


if __name__ == "__main__":
    main()
