#!/usr/bin/env python3
"""Draws the program icon and the two logos as PNG files (standard library only).

Run from anywhere: python3 icons/draw.py. Writes icons/quillvane-<size>.png and ui/logo.png,
ui/logo-play-q.png. The files are committed; this script is how they were made.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.join(HERE, "..", "ui")

BRAND = (0x4D, 0x8D, 0xFF)
ACCENT = (0x7C, 0x5C, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)


def png(path, w, h, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def rounded_square(x, y, r):
    # Inside a unit square with corner radius r (coordinates 0..1).
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    return dx * dx + dy * dy <= r * r and abs(x - 0.5) <= 0.5 and abs(y - 0.5) <= 0.5


def rotate(x, y, a):
    # Into a frame whose u axis runs from the lower left to the upper right.
    x, y = x - 0.5, y - 0.5
    c, s = math.cos(a), math.sin(a)
    return x * c - y * s, x * s + y * c


def vane(x, y):
    # A feather vane: the overlap of two discs, wider on one side, along the diagonal.
    u, v = rotate(x, y, math.radians(45))
    inside = (u ** 2 + (v - 0.30) ** 2 <= 0.42 ** 2) and (u ** 2 + (v + 0.20) ** 2 <= 0.33 ** 2)
    cut = (0.03 < u < 0.06 and v > 0.09) or (-0.15 < u < -0.12 and v < -0.07)
    shaft = abs(v) < 0.018 and -0.40 < u < 0.34
    return (inside and not cut) or shaft


def icon_pixel(x, y):
    if not rounded_square(x, y, 0.22):
        return None
    base = mix(BRAND, ACCENT, (x + y) / 2)
    return WHITE if vane(x, y) else base


def play_q_pixel(x, y):
    d = math.hypot(x - 0.5, y - 0.5)
    u, v = x - 0.5, y - 0.5
    ring = 0.34 <= d <= 0.46
    tail = d < 0.49 and u > 0.2 and abs((v - u) * 0.7071) < 0.05
    # Play triangle, pointing right, centred a little right of the middle.
    tri = u > -0.13 and u < 0.19 and abs(v) < (0.19 - u) * 0.58
    if tri:
        return WHITE
    if ring or tail:
        return mix(BRAND, ACCENT, (x + y) / 2)
    if d < 0.34:
        return mix((0x2C, 0x60, 0xC4), (0x3A, 0x78, 0xE8), y)
    return None


def render(size, pixel, ss=4):
    out = bytearray(size * size * 4)
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    c = pixel((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            o = (py * size + px) * 4
            if hits:
                out[o:o + 3] = bytes(round(acc[i] / hits) for i in range(3))
                out[o + 3] = round(255 * hits / (ss * ss))
    return out


def main():
    for size in (16, 24, 32, 48, 64, 256):
        png(os.path.join(HERE, f"quillvane-{size}.png"), size, size, render(size, icon_pixel))
    png(os.path.join(UI, "logo.png"), 128, 128, render(128, icon_pixel))
    png(os.path.join(UI, "logo-play-q.png"), 192, 192, render(192, play_q_pixel))


if __name__ == "__main__":
    main()
