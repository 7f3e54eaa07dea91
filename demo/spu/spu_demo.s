# The demo's first SPU thread: the product of the low words of its first two
# arguments goes out through the outbound mailbox as its exit status.
        .org 0x100
start:
        rotqbyi $5, $3, 4
        rotqbyi $6, $4, 4
        mpy $7, $5, $6
        wrch $ch28, $7
        stop 0x102
        .entry start
