#!/usr/bin/env python3
"""Writes velmora.ico: the product icon (a white house on a blue tile) at
16x16 and 32x32, 32-bit colour with alpha.  The art is drawn here rather
than kept in an editor format so that the icon can be remade from source:

    python3 make_icon.py velmora.ico
"""
import struct
import sys

BLUE_TOP = (0x2a, 0x6f, 0xd6)
BLUE_BOTTOM = (0x12, 0x3c, 0x8c)
WHITE = (0xff, 0xff, 0xff)
DOOR = (0xf2, 0xa3, 0x1b)


def inside_tile(x, y, n):
    """Rounded square covering the whole image, corner radius n/6."""
    r = n / 6.0
    cx = min(max(x + 0.5, r), n - r)
    cy = min(max(y + 0.5, r), n - r)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r


def house_part(x, y, n):
    """None, 'wall' or 'door' for the pixel (x, y); y grows downwards."""
    u = (x + 0.5) / n
    v = (y + 0.5) / n
    # Roof: triangle from (0.18, 0.50) over (0.50, 0.18) to (0.82, 0.50).
    if 0.18 <= v <= 0.50 and abs(u - 0.5) <= (v - 0.18):
        return 'wall'
    # Body.
    if 0.28 <= u <= 0.72 and 0.48 <= v <= 0.82:
        if 0.44 <= u <= 0.56 and v >= 0.62:
            return 'door'
        return 'wall'
    return None


def pixel(x, y, n):
    if not inside_tile(x, y, n):
        return (0, 0, 0, 0)
    part = house_part(x, y, n)
    if part == 'wall':
        r, g, b = WHITE
    elif part == 'door':
        r, g, b = DOOR
    else:
        t = y / float(n - 1)
        r, g, b = (int(round(a + (c - a) * t)) for a, c in zip(BLUE_TOP, BLUE_BOTTOM))
    return (r, g, b, 0xff)


def dib(n):
    """BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    mask_rows = []
    mask_stride = ((n + 31) // 32) * 4
    for y in range(n - 1, -1, -1):
        row = bytearray()
        bits = bytearray(mask_stride)
        for x in range(n):
            r, g, b, a = pixel(x, y, n)
            row += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
        mask_rows.append(bytes(bits))
    return header + b''.join(rows) + b''.join(mask_rows)


def ico(sizes):
    images = [dib(n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


if __name__ == '__main__':
    target = sys.argv[1] if len(sys.argv) > 1 else 'velmora.ico'
    with open(target, 'wb') as f:
        f.write(ico([32, 16]))
