#!/usr/bin/env python3
"""Writes a PNG whose pixels are known by construction.

    png_writer.py OUT WIDTH HEIGHT COLOUR_TYPE [--declare WxH] [--prefix N] [--total N]

Sample c of pixel (x, y) is (x * 7 + y * 31 + c * 61 + 13) & 255 (the tests
compute the same). Colour types: 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA.
--declare writes that size into the header while the data stays the real
size; --prefix puts N bytes of 0xAA before the PNG; --total pads the file
with 0x55 bytes after the PNG to N bytes.
"""
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(argv):
    out, width, height, ctype = argv[0], int(argv[1]), int(argv[2]), int(argv[3])
    opts = dict(zip(argv[4::2], argv[5::2]))
    dw, dh = width, height
    if "--declare" in opts:
        dw, dh = (int(v) for v in opts["--declare"].split("x"))
    ch = CHANNELS[ctype]
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            for c in range(ch):
                raw.append((x * 7 + y * 31 + c * 61 + 13) & 255)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", dw, dh, 8, ctype, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw)))
    png += chunk(b"IEND", b"")
    data = b"\xaa" * int(opts.get("--prefix", 0)) + png
    total = int(opts.get("--total", 0))
    if total:
        data += b"\x55" * (total - len(data))
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
