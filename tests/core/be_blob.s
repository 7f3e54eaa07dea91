# Reference data for the byte-order test: big-endian constants laid out by
# the PowerPC assembler, aligned and unaligned. The .Nbyte directives never
# pad, so every offset below is exact.
        .data
        .globl  be_blob
be_blob:
        .byte   0x01                            # 0
        .byte   0x80                            # 1
        .2byte  0x1234                          # 2
        .4byte  0x89ABCDEF                      # 4
        .8byte  0x0123456789ABCDEF              # 8
        .byte   0xFE                            # 16
        .4byte  0xCAFEF00D                      # 17, unaligned
        .2byte  0xBEEF                          # 21, unaligned
        .8byte  0xFEDCBA9876543210              # 23, unaligned
        .4byte  -2                              # 31, unaligned
        .2byte  0x8001                          # 35, unaligned
        .byte   0x7F                            # 37
        .8byte  0x8000000000000001              # 38, unaligned
        .float  1.5                             # 46, unaligned: 0x3FC00000
        .double -2.25                           # 50, unaligned: 0xC002000000000000
        .4byte  0x00000000                      # 58
        .2byte  0xFFFF                          # 62
                                                # 64 bytes
