# The demo's calculating SPU thread, translated in exact float mode. It
# polls its inbound mailbox until the PPU's word n arrives, sums x * y over
# n quadwords of its data with fused multiply-adds (the SPU truncates each
# result: 0x41816F54, where the host's rounding would give 0x41816F55),
# adds the four lanes in a subroutine, byte-swaps the sum with a shuffle and
# writes {sum, swapped sum, n, "CALC"} by DMA to the guest address in the
# low word of its first argument; its exit status is n.
        .org 0x100
start:
poll:
        rchcnt $20, $ch29
        brz $20, poll
        rdch $21, $ch29
        il $22, 0
        ila $23, xs
        ila $24, ys
        ori $25, $21, 0
floop:
        lqd $26, 0($23)
        lqd $27, 0($24)
        fma $22, $26, $27, $22
        ai $23, $23, 16
        ai $24, $24, 16
        ai $25, $25, -1
        brnz $25, floop
        brsl $0, hsum
        lqa $29, swap_bytes
        shufb $30, $28, $28, $29
        lqa $31, pack
        shufb $31, $28, $30, $31
        rotqbyi $36, $21, 8
        ilhu $37, 0x4341
        iohl $37, 0x4C43
        fsmbi $38, 0x000F
        and $37, $37, $38
        or $31, $31, $36
        or $31, $31, $37
        rotqbyi $39, $3, 4
        ila $40, result
        stqd $31, 0($40)
        il $41, 0
        il $42, 16
        il $43, 0x20
        il $44, 1
        il $45, 2
        wrch $ch16, $40
        wrch $ch17, $41
        wrch $ch18, $39
        wrch $ch19, $42
        wrch $ch20, $41
        wrch $ch21, $43
        wrch $ch22, $44
        wrch $ch23, $45
        rdch $46, $ch24
        wrch $ch28, $21
        stop 0x102

# $28 = the sum of the four lanes of $22, in every lane.
hsum:
        rotqbyi $32, $22, 8
        fa $33, $22, $32
        rotqbyi $34, $33, 4
        fa $28, $33, $34
        bi $0

        .align 16
xs:
        .word 0x3F800800, 0x3F802000, 0x3F803800, 0x3F805000
        .word 0x3F806800, 0x3F808000, 0x3F809800, 0x3F80B000
        .word 0x3F80C800, 0x3F80E000, 0x3F80F800, 0x3F811000
        .word 0x3F812800, 0x3F814000, 0x3F815800, 0x3F817000
ys:
        .word 0x3F801C00, 0x3F803000, 0x3F804400, 0x3F805800
        .word 0x3F806C00, 0x3F808000, 0x3F809400, 0x3F80A800
        .word 0x3F80BC00, 0x3F80D000, 0x3F80E400, 0x3F80F800
        .word 0x3F810C00, 0x3F812000, 0x3F813400, 0x3F814800
# Each word's bytes reversed.
swap_bytes:
        .word 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C
# The sum's word, the swapped word, then zeros.
pack:
        .word 0x00010203, 0x10111213, 0x80808080, 0x80808080
result:
        .word 0, 0, 0, 0
        .entry start
