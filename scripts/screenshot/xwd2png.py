#!/usr/bin/env python3
# Converts Xvfb's screen file (XWD, 24/32-bit TrueColor, as -fbdir writes it) to PNG, with the standard library.
import struct, sys, zlib

def main(src, dst, crop=None):
    data = open(src, 'rb').read()
    header_size, version = struct.unpack('>II', data[:8])
    fields = struct.unpack('>25I', data[:100])
    (hsize, ver, fmt, depth, width, height, xoff, byte_order, unit, bit_order, pad, bpp, bpl, vclass,
     rmask, gmask, bmask, bprgb, cmap_entries, ncolors, ww, wh, wx, wy, bw) = fields
    offset = hsize + ncolors * 12
    pixels = data[offset:offset + bpl * height]
    x0, y0, x1, y1 = crop if crop else (0, 0, width, height)
    # Without a window manager the screen around the windows is black: it is
    # left out (the windows sit at the top left).
    def black(x, y):
        (v,) = struct.unpack_from('<I' if byte_order == 0 else '>I', pixels, y * bpl + x * 4)
        return v & (rmask | gmask | bmask) == 0
    while x1 > 1 and all(black(x1 - 1, y) for y in range(0, height, 7)):
        x1 -= 1
    while y1 > 1 and all(black(x, y1 - 1) for x in range(0, x1, 7)):
        y1 -= 1
    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1; s += 1
        return s
    rs, gs, bs = shift(rmask), shift(gmask), shift(bmask)
    rows = []
    fmt_px = '<I' if byte_order == 0 else '>I'
    for y in range(y0, y1):
        line = bytearray(b'\0')
        base = y * bpl
        for x in range(x0, x1):
            (v,) = struct.unpack_from(fmt_px, pixels, base + x * 4)
            line += bytes(((v & rmask) >> rs, (v & gmask) >> gs, (v & bmask) >> bs))
        rows.append(bytes(line))
    raw = b''.join(rows)
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    open(dst, 'wb').write(png)

if __name__ == '__main__':
    crop = tuple(int(v) for v in sys.argv[3].split(',')) if len(sys.argv) > 3 else None
    main(sys.argv[1], sys.argv[2], crop)
