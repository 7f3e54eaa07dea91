# The demo's SPURS policy module, loaded at 0xA00: DMAs the mark "SPUR" (a
# quadword of it) to the guest address in the low word of its workload
# argument, waits for the transfer and returns to the kernel's exit entry.
        .org 0xA00
start:
        ila $5, 0x3000
        ilhu $7, 0x5350
        iohl $7, 0x5552
        stqd $7, 0($5)
        rotqbyi $6, $4, 4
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
        bi $0
        .entry start
