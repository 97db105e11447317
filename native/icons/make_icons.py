#!/usr/bin/env python3
"""Draws the application icon at every size the desktop and the window use.

A rounded square with a teal-to-indigo gradient and five white level bars, the picture of a
voice being listened to. Each size is drawn directly (4x4 supersampled), not scaled from a
larger image, so small sizes stay crisp. Run it from anywhere; it writes next to itself:

  hicolor/<n>x<n>/apps/kiv.system.png   for n in 16, 24, 32, 48, 64, 128, 256
  32x32.png, 128x128.png, 128x128@2x.png (256 px)
"""
import os
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
SUPERSAMPLE = 4
TOP_LEFT = (0x12, 0xB5, 0xA6)
BOTTOM_RIGHT = (0x3B, 0x3F, 0xC9)
BARS = [0.32, 0.62, 0.92, 0.55, 0.28]  # heights as a share of the bar area


def inside_rounded_square(x, y, radius):
    """x, y in [0, 1); the square has a margin of 1/16 and rounded corners."""
    m = 1 / 16
    if x < m or x > 1 - m or y < m or y > 1 - m:
        return False
    cx = min(max(x, m + radius), 1 - m - radius)
    cy = min(max(y, m + radius), 1 - m - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_bar(x, y):
    left, right, bottom_mid = 0.24, 0.76, 0.5
    width = (right - left) / len(BARS)
    if x < left or x >= right:
        return False
    index = int((x - left) / width)
    gap = width * 0.22
    bx = left + index * width
    if x < bx + gap or x > bx + width - gap:
        return False
    half = BARS[index] * 0.28
    return bottom_mid - half <= y <= bottom_mid + half


def pixel(x, y):
    if not inside_rounded_square(x, y, 0.2):
        return (0, 0, 0, 0)
    if inside_bar(x, y):
        return (255, 255, 255, 255)
    t = (x + y) / 2
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_LEFT, BOTTOM_RIGHT)) + (255,)


def draw(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # filter type "none"
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = pixel((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3]:
                row += bytes(round(c / acc[3]) for c in acc[:3])
            else:
                row += b"\0\0\0"
            row.append(round(alpha))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {size: draw(size) for size in SIZES}
    for size, data in images.items():
        folder = os.path.join(here, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "kiv.system.png"), "wb") as f:
            f.write(data)
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        with open(os.path.join(here, name), "wb") as f:
            f.write(images[size])


if __name__ == "__main__":
    main()
