#!/usr/bin/env python3
"""Draws Merrowin's program icon (MAINICON) at every size from one drawing.

Standard library only. The drawing is a list of layers in a 32 x 32 design
space: a blue tile, a white envelope (the notification) and a green badge
with a check mark (its validation). The same layers are rasterised into each
PNG (several samples per pixel, averaged) and written out as the SVG, so the
bitmaps and the scalable icon cannot drift apart.

    python3 resources/make_icon.py resources

writes resources/merrowin.png (32 x 32, embedded in the program) and the
other sizes and the SVG under resources/hicolor/, laid out as the icon theme
installs them.
"""
import math
import os
import struct
import sys
import zlib

DESIGN = 32
SIZES = (16, 24, 32, 48, 64, 128, 256)
EMBEDDED = 32  # the size the program embeds; it lives at resources/merrowin.png

ENVELOPE = (4.5, 8.5, 24.5, 23.5)
BADGE = (23.5, 23.5)
# Each layer: shape, its parameters, colour, and an optional clip rectangle.
# Later layers paint over earlier ones.
LAYERS = [
    ("rounded_rect", (1, 1, 31, 31, 6), ("gradient", 1, 31, (52, 120, 196), (30, 80, 150)), None),
    ("rect", ENVELOPE, (246, 248, 252), None),
    ("frame", ENVELOPE + (0.8,), (200, 210, 225), None),
    ("polyline", ([(4.5, 8.5), (14.5, 17.0), (24.5, 8.5)], 0.9), (60, 110, 180), ENVELOPE),
    ("circle", BADGE + (8.0,), (255, 255, 255), None),
    ("circle", BADGE + (6.8,), (46, 160, 74), None),
    ("polyline", ([(19.8, 23.6), (22.6, 26.4), (27.2, 20.6)], 1.15), (255, 255, 255), None),
]


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_rect(x, y, r):
    x0, y0, x1, y1 = r
    return x0 <= x <= x1 and y0 <= y <= y1


def inside(shape, p, x, y):
    if shape == "rounded_rect":
        x0, y0, x1, y1, r = p
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if shape == "rect":
        return in_rect(x, y, p)
    if shape == "frame":  # a band of width w just inside the rectangle
        x0, y0, x1, y1, w = p
        return in_rect(x, y, p[:4]) and (x <= x0 + w or x >= x1 - w or y <= y0 + w or y >= y1 - w)
    if shape == "circle":
        cx, cy, r = p
        return math.hypot(x - cx, y - cy) <= r
    if shape == "polyline":  # round caps and joins
        pts, half = p
        return any(seg_dist(x, y, *pts[i], *pts[i + 1]) <= half for i in range(len(pts) - 1))
    raise ValueError(shape)


def paint(fill, y):
    if fill[0] == "gradient":
        _, y0, y1, top, bottom = fill
        t = (y - y0) / (y1 - y0)
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
    return fill


def sample(x, y):
    """Colour (r, g, b, a) of the drawing at design point (x, y)."""
    colour = (0, 0, 0, 0)
    for shape, p, fill, clip in LAYERS:
        if inside(shape, p, x, y) and (clip is None or in_rect(x, y, clip)):
            colour = paint(fill, y) + (255,)
    return colour


def render(size):
    ss = max(4, min(8, 256 // size))  # samples per pixel along each axis
    scale = DESIGN / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = sample((px + (sx + 0.5) / ss) * scale, (py + (sy + 0.5) / ss) * scale)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (ss * ss)
            rgb = [round(acc[i] / acc[3]) for i in range(3)] if alpha > 0 else [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def hex_colour(c):
    return "#%02x%02x%02x" % c


def svg():
    defs, body = [], []
    for i, (shape, p, fill, clip) in enumerate(LAYERS):
        if fill[0] == "gradient":
            _, y0, y1, top, bottom = fill
            defs.append(f'<linearGradient id="g{i}" gradientUnits="userSpaceOnUse" x1="0" y1="{y0}" x2="0" y2="{y1}">'
                        f'<stop offset="0" stop-color="{hex_colour(top)}"/>'
                        f'<stop offset="1" stop-color="{hex_colour(bottom)}"/></linearGradient>')
            paint_ref = f"url(#g{i})"
        else:
            paint_ref = hex_colour(fill)
        clip_attr = ""
        if clip:
            x0, y0, x1, y1 = clip
            defs.append(f'<clipPath id="c{i}"><rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}"/></clipPath>')
            clip_attr = f' clip-path="url(#c{i})"'
        if shape == "rounded_rect":
            x0, y0, x1, y1, r = p
            body.append(f'<rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" rx="{r}" fill="{paint_ref}"{clip_attr}/>')
        elif shape == "rect":
            x0, y0, x1, y1 = p
            body.append(f'<rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" fill="{paint_ref}"{clip_attr}/>')
        elif shape == "frame":
            x0, y0, x1, y1, w = p
            h = w / 2
            body.append(f'<rect x="{x0 + h:g}" y="{y0 + h:g}" width="{x1 - x0 - w:g}" height="{y1 - y0 - w:g}" '
                        f'fill="none" stroke="{paint_ref}" stroke-width="{w}"{clip_attr}/>')
        elif shape == "circle":
            cx, cy, r = p
            body.append(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{paint_ref}"{clip_attr}/>')
        elif shape == "polyline":
            pts, half = p
            points = " ".join(f"{x:g},{y:g}" for x, y in pts)
            body.append(f'<polyline points="{points}" fill="none" stroke="{paint_ref}" stroke-width="{2 * half:g}" '
                        f'stroke-linecap="round" stroke-linejoin="round"{clip_attr}/>')
    lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{DESIGN}" height="{DESIGN}" viewBox="0 0 {DESIGN} {DESIGN}">',
             "<defs>", *defs, "</defs>", *body, "</svg>"]
    return "\n".join(lines) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for size in SIZES:
        name = "merrowin.png" if size == EMBEDDED else f"hicolor/{size}x{size}/apps/merrowin.png"
        write(os.path.join(out, name), png(size, render(size)))
    write(os.path.join(out, "hicolor/scalable/apps/merrowin.svg"), svg().encode())
