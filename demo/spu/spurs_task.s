# The demo's SPURS task, loaded at 0x3000: its argument (r3) holds a value
# in its first word and the guest address of a result quadword in its
# second; the task writes the argument there by DMA, waits for the transfer
# and exits through the taskset entry.
        .org 0x3000
start:
        ila $5, 0x3800
        stqd $3, 0($5)
        rotqbyi $6, $3, 4
        il $8, 0
        il $9, 16
        il $10, 0x20
        il $11, 1
        il $12, 2
        wrch $ch16, $5
        wrch $ch17, $8
        wrch $ch18, $6
        wrch $ch19, $9
        wrch $ch20, $8
        wrch $ch21, $10
        wrch $ch22, $11
        wrch $ch23, $12
        rdch $13, $ch24
        il $3, 0
        ila $7, 0xA70
        bisl $0, $7
        bi $0
        .entry start
