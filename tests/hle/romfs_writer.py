#!/usr/bin/env python3
# An independent writer of game images, for comparing the packing tool's
# output byte for byte: python3 romfs_writer.py FOLDER IMAGE
#
# Entries breadth-first, children sorted by name bytes; file data from
# offset 32 in entry order; names in entry order; flags 0.
import os
import struct
import sys


def main():
    folder, image = sys.argv[1], sys.argv[2]
    # (name bytes, host path, is folder)
    entries = [(b"", folder.encode(), True)]
    first = {}
    i = 0
    while i < len(entries):
        name, path, is_dir = entries[i]
        first[i] = len(entries)
        if is_dir:
            # Bytes sort unsigned, a prefix first.
            for k in sorted(os.listdir(path)):
                p = os.path.join(path, k)
                entries.append((k, p, os.path.isdir(p)))
        i += 1

    data = bytearray()
    table = bytearray()
    names = bytearray()
    for idx, (name, path, is_dir) in enumerate(entries):
        if is_dir:
            a, b = first[idx], len(os.listdir(path))
        else:
            with open(path, "rb") as f:
                content = f.read()
            a, b = 32 + len(data), len(content)
            data += content
        table += struct.pack("<QQIHBB", a, b, len(names), len(name), 0 if is_dir else 1, 0)
        names += name
    table += names
    header = struct.pack("<8sQQQ", b"DMROMFS1", 32 + len(data), len(table), len(entries))
    with open(image, "wb") as f:
        f.write(header + data + table)


if __name__ == "__main__":
    main()
