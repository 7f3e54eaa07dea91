# The demo's SPURS job, loaded at 0 by the job-chain engine: DMAs the
# quadword at +0x30 of its descriptor copy (r4), whose first word is the
# mark's guest address and whose second is the job's mark, to that address,
# waits for the transfer and returns to the job manager.
        .org 0
start:
        lqd $5, 0x30($4)
        ila $6, 0x3000
        stqd $5, 0($6)
        il $8, 0
        il $9, 16
        il $10, 0x20
        il $11, 1
        il $12, 2
        wrch $ch16, $6
        wrch $ch17, $8
        wrch $ch18, $5
        wrch $ch19, $9
        wrch $ch20, $8
        wrch $ch21, $10
        wrch $ch22, $11
        wrch $ch23, $12
        rdch $13, $ch24
        bi $0
        lnop
        lnop
        .entry start
