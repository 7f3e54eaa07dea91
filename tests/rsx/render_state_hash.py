#!/usr/bin/env python3
"""The draw engine's render-state hash and built-in pipeline key, written
from their definitions: FNV-1a-64 over little-endian words in a fixed byte
order, with the alpha reference and colour format left out.

usage: render_state_hash.py SEED WORD0 .. WORD36 MASK STRIDE FORMAT TARGETS
prints the hash of the record from SEED, then the built-in key."""
import struct
import sys

PRIME = 0x100000001B3
MIX = 0x9FFAAC085635BC91
BUILTIN = 0x976EA47F863D243C
M64 = (1 << 64) - 1


def fnv(h, data):
    for b in data:
        h = ((h ^ b) * PRIME) & M64
    return h


def state_hash(words, seed):
    b = struct.pack("<37I", *words)
    h = fnv(seed, b[0:8])
    h = fnv(h, b[16:92])
    h = fnv(h, b[96:136])
    h = fnv(h, b[92:96])
    return fnv(h, b[136:148])


def main():
    args = [int(a, 0) for a in sys.argv[1:]]
    seed, words = args[0], args[1:38]
    mask, stride, fmt, targets = args[38:42]
    print("%016x" % state_hash(words, seed))
    h = fnv(BUILTIN, struct.pack("<II", mask, stride))
    h = ((h ^ fmt) * MIX) & M64
    h = ((h ^ targets) * MIX) & M64
    print("%016x" % state_hash(words, h))


main()
