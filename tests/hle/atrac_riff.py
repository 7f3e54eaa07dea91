#!/usr/bin/env python3
"""Writes an ATRAC3plus RIFF/WAVE file whose frames are the shortest valid
ones: a start bit 0, then the terminator unit (first byte 0x60), which the
decoder turns into 2048 silent samples. The second byte of each frame holds
the frame's number (mod 256), for decoders that want to tell frames apart."""
import argparse
import struct
import sys

GUID = bytes([0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
              0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62])


def chunk(tag, body, size=None):
    return tag + struct.pack('<I', len(body) if size is None else size) + body


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--frames', type=int, default=100)
    p.add_argument('--channels', type=int, default=2)
    p.add_argument('--block-align', type=int, default=744)
    p.add_argument('--tag', type=lambda v: int(v, 0), default=0xFFFE)
    p.add_argument('--fact', nargs=2, type=int, metavar=('TOTAL', 'OFFSET'))
    p.add_argument('--smpl', nargs=2, type=lambda v: int(v, 0), metavar=('START', 'END'))
    p.add_argument('--bad-frame', type=int, action='append', default=[], help='a frame with start bit 1')
    p.add_argument('--junk-size', type=lambda v: int(v, 0), help='a chunk of this stated size before data')
    p.add_argument('--data-size', type=lambda v: int(v, 0), help='stated size of the data chunk')
    p.add_argument('out')
    a = p.parse_args()

    fmt = struct.pack('<HHIIHH', a.tag, a.channels, 44100, 44100 * a.block_align // 2048, a.block_align, 0)
    fmt += struct.pack('<HHI', 22, 0, 0) + GUID + b'\0' * 12
    body = chunk(b'fmt ', fmt)
    if a.fact:
        body += chunk(b'fact', struct.pack('<II', a.fact[0], a.fact[1]))
    if a.smpl:
        smpl = struct.pack('<9I', 0, 0, 0, 60, 0, 0, 0, 1, 0)
        smpl += struct.pack('<6I', 0, 0, a.smpl[0], a.smpl[1], 0, 0)
        body += chunk(b'smpl', smpl)
    if a.junk_size is not None:
        body += chunk(b'junk', b'\0' * 8, a.junk_size)
    data = b''
    for f in range(a.frames if a.block_align else 0):
        frame = bytearray(a.block_align)
        frame[0] = 0x80 if f in a.bad_frame else 0x60
        if a.block_align > 1:
            frame[1] = f & 0xFF
        data += frame
    body += chunk(b'data', data, a.data_size)
    riff = b'RIFF' + struct.pack('<I', 4 + len(body)) + b'WAVE' + body
    with open(a.out, 'wb') as f:
        f.write(riff)


if __name__ == '__main__':
    sys.exit(main())
