#!/usr/bin/env python3
"""Writes frame N of the virtual camera's test picture, 640 x 480 RAW8, to
standard output: a 96-pixel square of 250 at ((5N) mod 544, (3N) mod 384)
over a two-by-two mosaic of the vertical and horizontal gradients."""
import sys

f = int(sys.argv[1])
sx, sy = (5 * f) % 544, (3 * f) % 384
out = bytearray(640 * 480)
for y in range(480):
    vg = 255 * y // 480
    for x in range(640):
        hg = 255 * x // 640
        if sx <= x < sx + 96 and sy <= y < sy + 96:
            v = 250
        elif y % 2 == 0:
            v = vg if x % 2 == 0 else hg
        else:
            v = 255 - hg if x % 2 == 0 else vg
        out[y * 640 + x] = v
sys.stdout.buffer.write(bytes(out))
