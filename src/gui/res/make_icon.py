#!/usr/bin/env python3
"""Draws the program's icon (the power button of the main window) in six
sizes and writes them as one .ico file of 32-bit images."""
import math
import struct
import sys

SIZES = (256, 128, 64, 48, 32, 16)
PANEL = (20, 43, 50)
INNER = (16, 58, 63)
ACCENT = (39, 210, 190)


def coverage(d, edge):
    """How much of a pixel at signed distance d from an edge lies inside."""
    return max(0.0, min(1.0, edge - d + 0.5))


def pixel(x, y, n):
    # Coordinates in the 188-unit box of the power button's outer ring.
    s = 188.0 / n
    u, v = (x + 0.5) * s - 94.0, (y + 0.5) * s - 94.0
    r = math.hypot(u, v)
    alpha = coverage(r / s, 94.0 / s)
    colour = PANEL
    inner = coverage(r / s, 84.0 / s)
    colour = mix(colour, INNER, inner)
    # The symbol: an open arc of radius 32 and a bar, 6 units wide.
    angle = math.degrees(math.atan2(u, -v))  # 0 at the top, clockwise
    arc = coverage(abs(r - 32.0) / s, 3.0 / s) if abs(angle) > 33 else 0.0
    bar = 0.0
    if -44.0 <= v <= -1.0:
        bar = coverage(abs(u) / s, 3.0 / s)
    colour = mix(colour, ACCENT, max(arc, bar))
    return colour, alpha


def mix(a, b, t):
    return tuple(round(p + (q - p) * t) for p, q in zip(a, b))


def image(n):
    rows = []
    for y in reversed(range(n)):  # bottom-up
        row = bytearray()
        for x in range(n):
            (r, g, b), a = pixel(x, y, n)
            row += bytes((b, g, r, round(a * 255)))
        rows.append(bytes(row))
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((n + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * n)


def main(out):
    images = [image(n) for n in SIZES]
    data = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for n, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
