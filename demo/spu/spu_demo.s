# The demo's SPU threads. The first (at the ELF's entry): the product of the
# low words of its first two arguments goes out through the outbound
# mailbox as its exit status. The second (at echo): each of four inbound
# mailbox words is answered with its square by an event-port send on port 1
# (the data word through the outbound mailbox, the port word through the
# outbound interrupt mailbox, the send's result read back from the inbound
# mailbox); the sum of the squares is its exit status.
        .org 0x100
start:
        rotqbyi $5, $3, 4
        rotqbyi $6, $4, 4
        mpy $7, $5, $6
        wrch $ch28, $7
        stop 0x102

        .org 0x200
echo:
        il $10, 0
        il $11, 4
        ilhu $12, 0x0100
next:
        rdch $3, $ch29
        mpy $4, $3, $3
        a $10, $10, $4
        wrch $ch28, $4
        wrch $ch30, $12
        rdch $5, $ch29
        ai $11, $11, -1
        brnz $11, next
        wrch $ch28, $10
        stop 0x102
        .entry start
