/* The platform image of the benchmark's kernels: nothing runs from its
 * entry (the benchmark calls the kernels itself); the descriptor gives the
 * generator the TOC. */
    .text
    .globl bench_image_entry
    .type bench_image_entry, @function
bench_image_entry:
    blr
    .size bench_image_entry, . - bench_image_entry

    .data
    .p2align 3
    .globl entry_desc
entry_desc:
    .long bench_image_entry
    .long .TOC.
