# The integer checksum kernel: the words of 1024 quadwords of LS from
# 0x10000 summed lane by lane, each new sum rotated and mixed into a second
# lane set by xor; the result, sum xor mix, in $4.
        .org 0x100
start:
        ila $10, 0x10000
        il $11, 0
        il $12, 0
        il $13, 1024
loop:
        lqd $14, 0($10)
        a $11, $11, $14
        roti $15, $11, 7
        xor $12, $12, $15
        ai $10, $10, 16
        ai $13, $13, -1
        brnz $13, loop
        xor $4, $11, $12
        stop 0x2000
        .entry start
