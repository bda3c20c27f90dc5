#!/usr/bin/env python3
"""Draws Merrowin's 32 x 32 program icon (MAINICON) and writes it as a PNG.

Standard library only: the picture is drawn at 8 x 8 samples per pixel and
averaged. A blue tile, a white envelope (the notification) and a green badge
with a check mark (its validation).

    python3 resources/make_icon.py resources/merrowin.png
"""
import math
import struct
import sys
import zlib

SIZE = 32
SS = 8  # samples per pixel along each axis


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polyline(px, py, pts, half_width):
    return any(seg_dist(px, py, *pts[i], *pts[i + 1]) <= half_width for i in range(len(pts) - 1))


def sample(x, y):
    """Colour (r, g, b, a) of the picture at the point (x, y), later layers on top."""
    colour = (0, 0, 0, 0)
    if rounded_rect(x, y, 1, 1, 31, 31, 6):
        t = (y - 1) / 30
        colour = (int(52 - 22 * t), int(120 - 40 * t), int(196 - 46 * t), 255)
    # Envelope: body, then the flap's two edges.
    if 4.5 <= x <= 24.5 and 8.5 <= y <= 23.5:
        colour = (246, 248, 252, 255)
        if polyline(x, y, [(4.5, 8.5), (14.5, 17.0), (24.5, 8.5)], 0.9):
            colour = (60, 110, 180, 255)
        elif x <= 5.3 or x >= 23.7 or y <= 9.3 or y >= 22.7:
            colour = (200, 210, 225, 255)
    # Badge with a check mark.
    d = math.hypot(x - 23.5, y - 23.5)
    if d <= 8.0:
        colour = (255, 255, 255, 255)
    if d <= 6.8:
        colour = (46, 160, 74, 255)
        if polyline(x, y, [(19.8, 23.6), (22.6, 26.4), (27.2, 20.6)], 1.15):
            colour = (255, 255, 255, 255)
    return colour


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter type: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "merrowin.png"
    with open(out, "wb") as f:
        f.write(png(render()))
