#!/usr/bin/env python3
"""Whether two RGBA PNGs of one size show the same picture, up to edge
smoothing: on premultiplied colour, the mean of each pixel's largest channel
difference stays under 1.5 (of 255) and under 0.5 % of the pixels differ by
more than a quarter. A shape moved, resized, recoloured or left out fails.

    same_picture.py A.png B.png
"""
import struct
import sys
import zlib


def read_png(path):
    """Width, height and rows of 8-bit RGBA bytes, PNG filters undone."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: not 8-bit RGBA without interlacing")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def premultiplied(row, x):
    alpha = row[4 * x + 3]
    return [row[4 * x + i] * alpha // 255 for i in range(3)] + [alpha]


if __name__ == "__main__":
    w1, h1, a = read_png(sys.argv[1])
    w2, h2, b = read_png(sys.argv[2])
    if (w1, h1) != (w2, h2):
        sys.exit(f"sizes differ: {w1} x {h1} and {w2} x {h2}")
    total = far = 0
    for y in range(h1):
        for x in range(w1):
            d = max(abs(p - q) for p, q in zip(premultiplied(a[y], x), premultiplied(b[y], x)))
            total += d
            far += d > 64
    mean, far_share = total / (w1 * h1), far / (w1 * h1)
    if mean >= 1.5 or far_share >= 0.005:
        sys.exit(f"different pictures: mean difference {mean:.2f}, {100 * far_share:.2f} % of pixels far apart")
