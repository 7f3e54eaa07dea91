# The single-precision dot product kernel: 1024 quadwords of x (LS 0x10000)
# and y (LS 0x18000) multiplied and added lane by lane with fma, then the
# four lanes added; the sum in every lane of $4.
        .org 0x100
start:
        ila $10, 0x10000
        ila $11, 0x18000
        il $12, 0
        il $13, 1024
loop:
        lqd $14, 0($10)
        lqd $15, 0($11)
        fma $12, $14, $15, $12
        ai $10, $10, 16
        ai $11, $11, 16
        ai $13, $13, -1
        brnz $13, loop
        rotqbyi $16, $12, 8
        fa $17, $12, $16
        rotqbyi $18, $17, 4
        fa $4, $17, $18
        stop 0x2001
        .entry start
