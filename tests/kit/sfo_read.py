#!/usr/bin/env python3
"""Reads a PARAM.SFO file with struct alone and prints one KEY=value line
per entry, in index order: text entries without their NUL, integers in
decimal, raw entries in hex. Exits 1 when the file is not one."""
import struct
import sys


def main(path):
    b = open(path, 'rb').read()
    if len(b) < 20 or b[:4] != b'\0PSF':
        print('not a PARAM.SFO file')
        return 1
    _, _, keys, data, count = struct.unpack_from('<4sIIII', b, 0)
    for i in range(count):
        ko, fmt, used, _, do = struct.unpack_from('<HHIII', b, 20 + 16 * i)
        start = keys + ko
        key = b[start:b.index(b'\0', start)].decode()
        value = b[data + do:data + do + used]
        if fmt == 0x0204:
            text = value.split(b'\0', 1)[0].decode('utf-8', 'replace')
            print('%s=%s' % (key, text.replace('\n', '\\n')))
        elif fmt == 0x0404:
            print('%s=%d' % (key, struct.unpack('<I', value)[0]))
        else:
            print('%s=%s' % (key, value.hex()))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
