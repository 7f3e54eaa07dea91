# The byte swizzle kernel: 1024 pairs of quadwords from LS 0x10000, each
# pair's 32 bytes interleaved by one shufb pattern (the second quadword's
# odd bytes with the first's even ones, in reverse order) into one
# quadword at LS 0x20000 onwards. The pattern lies at LS 0x200.
        .org 0x100
start:
        ila $10, 0x10000
        ila $11, 0x20000
        lqa $12, 0x200
        il $13, 1024
loop:
        lqd $14, 0($10)
        lqd $15, 16($10)
        shufb $16, $14, $15, $12
        stqd $16, 0($11)
        ai $10, $10, 32
        ai $11, $11, 16
        ai $13, $13, -1
        brnz $13, loop
        stop 0x2002
        .org 0x200
pattern:
        .word 0x1F0E1D0C, 0x1B0A1908, 0x17061504, 0x13021100
        .entry start
