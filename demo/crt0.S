/* The demo's start-up and exit: the runtime library's road from the entry
 * descriptor to main and from main's return to the end of the process.
 *
 * Entry state (set by the system): r1 the base of the argument block below
 * the stack top, r3 argc, r4 argv (argc 8-byte pointers and an 8-byte null),
 * r5 the environment array, r6 its number of entries, r7 1, r8..r10 the
 * address, file size and memory size of the TLS image, r12 0x100000.
 *
 * Firmware calls go through the 32-byte import stubs at the end of the
 * code; kernel calls are system calls. Function pointers of this library
 * are 8-byte descriptors (32-bit code address, 32-bit TOC), held as 32-bit
 * words; C functions are reached from their thunks below. */

        .macro  FUNC name
        .p2align 2
        .globl  \name
        .type   \name, @function
\name:
        .endm

        .macro  END name
        .size   \name, . - \name
        .endm

/* reg = the address of a data symbol, TOC-relative like compiled code. */
        .macro  TOCADDR reg, sym
        addis   \reg, 2, \sym@toc@ha
        addi    \reg, \reg, \sym@toc@l
        .endm

/* reg = the 32-bit word at a data symbol. */
        .macro  TOCWORD reg, sym
        addis   \reg, 2, \sym@toc@ha
        lwz     \reg, \sym@toc@l(\reg)
        .endm

/* The 0x70-byte frame of a function that makes calls; LR goes to the
 * caller's frame. */
        .macro  ENTER
        mflr    0
        std     0, 16(1)
        stdu    1, -0x70(1)
        .endm

        .macro  LEAVE
        addi    1, 1, 0x70
        ld      0, 16(1)
        mtlr    0
        blr
        .endm

/* A call through an 8-byte descriptor whose address is in reg: the caller's
 * TOC is kept in its frame and taken back after. */
        .macro  CALL_DESC reg
        lwz     0, 0(\reg)
        std     2, 40(1)
        lwz     2, 4(\reg)
        mtctr   0
        bctrl
        ld      2, 40(1)
        .endm

        .section .text, "ax", @progbits

/* ---- Entry ------------------------------------------------------------ */

FUNC crt_entry
        lis     2, crt_entry_opd@ha
        addi    2, 2, crt_entry_opd@l
        lwz     2, 4(2)                 /* the TOC from our own descriptor */
        mflr    0
        std     0, 16(1)
        stdu    1, -0x70(1)
        li      14, 0
        std     14, 0(1)                /* the first frame ends the back chain */
        bl      crt_start
        nop
        addi    1, 1, 0x70
        ld      0, 16(1)
        mtlr    0
        b       crt_argc                /* argc goes back to the caller */
END crt_entry

/* r3 = argc of the process argument record, sign-extended. */
FUNC crt_argc
        TOCWORD 3, crt_args
        extsw   3, 3
        blr
END crt_argc

/* r3 = argv of the process argument record. */
FUNC crt_argv
        TOCADDR 3, crt_args
        lwz     3, 4(3)
        blr
END crt_argv

/* ---- Start routine ---------------------------------------------------- */

FUNC crt_start
        mflr    0
        std     0, 16(1)
        stdu    1, -0xA0(1)
        std     26, 0x70(1)
        std     27, 0x78(1)
        std     28, 0x80(1)
        std     29, 0x88(1)
        std     30, 0x90(1)
        std     31, 0x98(1)
        mr      26, 5                   /* envp */
        mr      27, 4                   /* argv */
        mr      28, 4
        mr      29, 12
        mr      30, 6                   /* environment entries */
        mr      31, 3                   /* argc */

        TOCADDR 11, crt_r12             /* r8..r10 still hold the TLS image */
        stw     29, 0(11)

        /* The main thread's TLS block: r13 comes back set. */
        mr      3, 7
        clrldi  4, 8, 32
        clrldi  5, 9, 32
        clrldi  6, 10, 32
        bl      sys_initialize_tls
        nop
        ld      2, 40(1)

        /* argv in place from 8-byte to 4-byte pointers, the terminator
         * included: entry i is read before slot i can be written. */
        mr      3, 27
        addi    4, 31, 1
        bl      crt_narrow_pointers
        nop
        TOCADDR 9, crt_args
        stw     31, 0(9)
        stw     27, 4(9)

        /* The environment the same way. */
        mr      3, 26
        addi    4, 30, 1
        bl      crt_narrow_pointers
        nop

        /* The library: memory and its lock, the standard streams' lock, the
         * exit handlers' lock, the locale. */
        bl      crt_memory_init
        nop
        TOCADDR 3, crt_stdio_lock
        TOCADDR 4, crt_stdio_lock_attr
        bl      crt_stdio_init
        nop
        bl      crt_exit_init
        nop
        bl      crt_locale_init
        nop

        bl      sys_time_get_system_time
        nop
        ld      2, 40(1)
        TOCADDR 9, crt_start_time
        std     3, 0(9)

        bl      crt_init
        nop

        /* The library's module records, each handed to the system when it
         * is in use (first word not 0). */
        TOCADDR 3, crt_module_record_a
        bl      crt_announce_module
        nop
        TOCADDR 3, crt_module_record_b
        bl      crt_announce_module
        nop
        TOCADDR 3, crt_module_record_c
        bl      crt_announce_module
        nop

        TOCWORD 3, crt_spawn_hook
        bl      _sys_process_atexitspawn
        nop
        ld      2, 40(1)
        TOCWORD 3, crt_spawn_exit_hook
        bl      _sys_process_at_Exitspawn
        nop
        ld      2, 40(1)

        extsw   3, 31
        clrldi  4, 27, 32
        clrldi  5, 26, 32
        bl      main
        nop

        extsw   3, 3
        bl      crt_exit
        nop

        /* Only when the process did not end. */
        ld      26, 0x70(1)
        ld      27, 0x78(1)
        ld      28, 0x80(1)
        ld      29, 0x88(1)
        ld      30, 0x90(1)
        ld      31, 0x98(1)
        addi    1, 1, 0xA0
        ld      0, 16(1)
        mtlr    0
        blr
END crt_start

/* r3 array, r4 entries: 8-byte pointers become 4-byte ones in place. */
FUNC crt_narrow_pointers
        cmpdi   4, 0
        beqlr
        mtctr   4
        mr      9, 3                    /* read cursor, 8 bytes a step */
        mr      10, 3                   /* write cursor, 4 bytes a step */
1:      lwz     11, 4(9)
        stw     11, 0(10)
        addi    9, 9, 8
        addi    10, 10, 4
        bdnz    1b
        blr
END crt_narrow_pointers

/* r3 a module record: handed to the system when its first word is set. */
FUNC crt_announce_module
        lwz     9, 0(3)
        cmpwi   9, 0
        beqlr
        ENTER
        bl      crt_import_42b23552
        nop
        ld      2, 40(1)
        LEAVE
END crt_announce_module

/* ---- Library set-up -------------------------------------------------- */

/* User memory from the kernel, then the lock of the memory functions. A
 * kernel that reports no memory is reported on the error channel. */
FUNC crt_memory_init
        ENTER
        TOCADDR 3, crt_user_memory
        li      11, 352                 /* sys_memory_get_user_memory_size */
        sc
        TOCWORD 9, crt_user_memory
        cmpwi   9, 0
        bne     1f
        li      3, 1
        TOCADDR 4, crt_msg_no_memory
        li      5, crt_msg_no_memory_end - crt_msg_no_memory
        li      6, 0
        li      11, 403                 /* sys_tty_write */
        sc
1:      TOCADDR 3, crt_memory_lock
        TOCADDR 4, crt_memory_lock_attr
        bl      sys_lwmutex_create
        nop
        ld      2, 40(1)
        LEAVE
END crt_memory_init

/* r3 the lock, r4 its attributes: the standard streams cannot work without
 * it, so a refused lock ends the process. */
FUNC crt_stdio_init
        ENTER
        bl      sys_lwmutex_create
        nop
        ld      2, 40(1)
        cmpwi   3, 0
        beq     1f
        TOCADDR 3, crt_msg_no_stdio
        li      4, crt_msg_no_stdio_end - crt_msg_no_stdio
        bl      crt_fatal
        nop
1:      LEAVE
END crt_stdio_init

FUNC crt_exit_init
        ENTER
        TOCADDR 3, crt_exit_lock
        TOCADDR 4, crt_exit_lock_attr
        bl      sys_lwmutex_create
        nop
        ld      2, 40(1)
        LEAVE
END crt_exit_init

/* The "C" locale: no calls. */
FUNC crt_locale_init
        TOCADDR 9, crt_locale
        li      10, 'C'
        stb     10, 0(9)
        blr
END crt_locale_init

/* r3 text, r4 length: written on the error channel, then the process ends
 * with status 1. */
FUNC crt_fatal
        ENTER
        mr      5, 4
        mr      4, 3
        li      3, 1
        li      6, 0
        li      11, 403
        sc
        li      3, 1
        bl      sys_process_exit
        nop
        ld      2, 40(1)
        LEAVE
END crt_fatal

/* ---- Initialiser ------------------------------------------------------ */

FUNC crt_init
        ENTER
        bl      crt_init_registry
        nop
        bl      crt_run_ctors
        nop
        LEAVE
END crt_init

/* The library's registry, under the exit lock when the guard is set; then
 * the optional hook with its list, when both are there. */
FUNC crt_init_registry
        ENTER
        TOCWORD 9, crt_registry_guard
        cmpwi   9, 0
        beq     1f
        TOCWORD 3, crt_registry_name
        TOCWORD 4, crt_registry_size
        bl      crt_register
        nop
1:      TOCWORD 3, crt_hook_list
        lwz     9, 0(3)
        cmpwi   9, 0
        beq     2f
        TOCWORD 9, crt_hook_desc
        cmpwi   9, 0
        beq     2f
        CALL_DESC 9
2:      LEAVE
END crt_init_registry

/* r3 name, r4 size: recorded under the exit lock. */
FUNC crt_register
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     30, 0x70(1)
        std     31, 0x78(1)
        mr      30, 3
        mr      31, 4
        TOCADDR 3, crt_exit_lock
        li      4, 0
        bl      sys_lwmutex_lock
        nop
        ld      2, 40(1)
        TOCADDR 9, crt_registry
        stw     30, 0(9)
        stw     31, 4(9)
        TOCADDR 3, crt_exit_lock
        bl      sys_lwmutex_unlock
        nop
        ld      2, 40(1)
        ld      30, 0x70(1)
        ld      31, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_register

/* The hook of the initialiser: r3 its list, counted into the registry. */
FUNC crt_hook
        li      9, 0
1:      lwz     10, 0(3)
        cmpwi   10, 0
        beq     2f
        addi    9, 9, 1
        addi    3, 3, 4
        b       1b
2:      TOCADDR 10, crt_registry
        stw     9, 8(10)
        blr
END crt_hook

/* The constructor table, from its last entry down to the 0xFFFFFFFF that
 * opens it. */
FUNC crt_run_ctors
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     31, 0x78(1)
        TOCADDR 31, crt_ctors_end
1:      lwzu    9, -4(31)
        cmpwi   9, -1
        beq     2f
        CALL_DESC 9
        b       1b
2:      ld      31, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_run_ctors

/* ---- Exit -------------------------------------------------------------- */

/* r3 status: the spawn exit, the exit handlers, the finalisers, then the
 * library's end and the end of the process. */
FUNC crt_exit
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     29, 0x78(1)
        mr      29, 3
        bl      crt_exitspawn
        nop
        bl      crt_run_atexit
        nop
        bl      crt_fini
        nop
        extsw   3, 29
        bl      crt_terminate
        nop
        ld      29, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_exit

FUNC crt_exitspawn
        ENTER
        li      3, 0
        bl      sys_prx_exitspawn_with_level
        nop
        ld      2, 40(1)
        LEAVE
END crt_exitspawn

/* The registered exit handlers, last first, under the exit lock; the
 * handlers run on the thread that exits. */
FUNC crt_run_atexit
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     31, 0x78(1)
        TOCADDR 3, crt_exit_lock
        li      4, 0
        bl      sys_lwmutex_lock
        nop
        ld      2, 40(1)
        TOCADDR 3, crt_exit_thread
        bl      sys_ppu_thread_get_id
        nop
        ld      2, 40(1)
1:      TOCADDR 9, crt_atexit_count
        lwz     10, 0(9)
        cmpwi   10, 0
        beq     2f
        addi    10, 10, -1
        stw     10, 0(9)
        TOCADDR 11, crt_atexit_table
        slwi    10, 10, 2
        lwzx    31, 11, 10
        TOCADDR 3, crt_exit_lock
        bl      sys_lwmutex_unlock
        nop
        ld      2, 40(1)
        CALL_DESC 31
        TOCADDR 3, crt_exit_lock
        li      4, 0
        bl      sys_lwmutex_lock
        nop
        ld      2, 40(1)
        b       1b
2:      TOCADDR 3, crt_exit_lock
        bl      sys_lwmutex_unlock
        nop
        ld      2, 40(1)
        ld      31, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_run_atexit

/* The finalisers, once: the list pointer advances before each call, so a
 * finaliser that exits does not run again. */
FUNC crt_fini
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     31, 0x78(1)
        TOCADDR 9, crt_fini_done
        lbz     9, 0(9)
        cmpwi   9, 0
        bne     3f
        TOCADDR 31, crt_fini_cursor
1:      lwz     9, 0(31)
        lwz     10, 0(9)
        cmpwi   10, 0
        beq     2f
        addi    9, 9, 4
        stw     9, 0(31)
        CALL_DESC 10
        b       1b
2:      TOCADDR 9, crt_fini_done
        li      10, 1
        stb     10, 0(9)
3:      ld      31, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_fini

/* r3 status: the library's locks go, then the process. */
FUNC crt_terminate
        mflr    0
        std     0, 16(1)
        stdu    1, -0x80(1)
        std     31, 0x78(1)
        mr      31, 3
        TOCADDR 3, crt_memory_lock
        bl      sys_lwmutex_destroy
        nop
        ld      2, 40(1)
        TOCADDR 3, crt_stdio_lock
        bl      sys_lwmutex_destroy
        nop
        ld      2, 40(1)
        TOCADDR 3, crt_exit_lock
        bl      sys_lwmutex_destroy
        nop
        ld      2, 40(1)
        extsw   3, 31
        bl      sys_process_exit
        nop
        ld      2, 40(1)
        mr      3, 31
        ld      31, 0x78(1)
        addi    1, 1, 0x80
        ld      0, 16(1)
        mtlr    0
        blr
END crt_terminate

/* ---- Thunks: the C program's constructors and destructor -------------- */

        .macro  THUNK name, target
FUNC \name
        ENTER
        bl      \target
        nop
        LEAVE
END \name
        .endm

        THUNK   crt_thunk_ctor_first, demo_ctor_first
        THUNK   crt_thunk_ctor_second, demo_ctor_second
        THUNK   crt_thunk_dtor, demo_dtor

/* The import stubs and system-call wrappers are made from the *.imports
 * lists (imports.cmake). */

/* ---- Descriptors ------------------------------------------------------- */

        .macro  DESC name, code
        .p2align 3
\name:
        .long   \code
        .long   .TOC.
        .endm

        .section .data, "aw", @progbits
        .globl  crt_entry_opd
        DESC    crt_entry_opd, crt_entry
        DESC    crt_hook_opd, crt_hook
        DESC    crt_ctor_first_opd, crt_thunk_ctor_first
        DESC    crt_ctor_second_opd, crt_thunk_ctor_second
        DESC    crt_dtor_opd, crt_thunk_dtor

/* ---- Data ---------------------------------------------------------------- */

        .p2align 3
crt_start_time:         .quad 0
crt_args:               .long 0, 0      /* argc, argv */
crt_r12:                .long 0
crt_user_memory:        .long 0, 0      /* total, available */
crt_memory_lock:        .space 24
crt_stdio_lock:         .space 24
crt_exit_lock:          .space 24
crt_exit_thread:        .quad 0
crt_memory_lock_attr:   .long 2, 0x20
                        .ascii "_mem\0\0\0\0"
crt_stdio_lock_attr:    .long 2, 0x20
                        .ascii "_stdio\0\0"
crt_exit_lock_attr:     .long 2, 0x10
                        .ascii "_atexit\0"
crt_locale:             .space 4
crt_registry:           .long 0, 0, 0   /* name, size, hook list length */
crt_registry_guard:     .long 1
crt_registry_name:      .long crt_title_id
crt_registry_size:      .long crt_title_id_end - crt_title_id
crt_hook_list:          .long crt_hook_items
crt_hook_items:         .long crt_title_id, crt_registry, 0
crt_hook_desc:          .long crt_hook_opd
crt_spawn_hook:         .long 0
crt_spawn_exit_hook:    .long 0

/* The first word says whether a record is in use. */
crt_module_record_a:    .long 16, crt_title_id, 0, 0
crt_module_record_b:    .long 0, 0, 0, 0
crt_module_record_c:    .long 16, crt_registry, 0, 0

/* Walked from the end down; the 0xFFFFFFFF opens the table. The entry just
 * below the end runs first, so the C program's priorities hold. */
crt_ctors:              .long 0xFFFFFFFF
                        .long crt_ctor_second_opd
                        .long crt_ctor_first_opd
crt_ctors_end:

crt_fini_done:          .byte 0
                        .p2align 2
crt_fini_cursor:        .long crt_fini_list
crt_fini_list:          .long crt_dtor_opd, 0

crt_atexit_count:       .long 0
crt_atexit_table:       .space 4 * 32

        .section .rodata, "a", @progbits
crt_title_id:           .ascii "KXPA41862"
crt_title_id_end:       .byte 0
crt_msg_no_memory:      .ascii "crt0: the kernel reports no user memory\n"
crt_msg_no_memory_end:
crt_msg_no_stdio:       .ascii "crt0: no lock for the standard streams\n"
crt_msg_no_stdio_end:
