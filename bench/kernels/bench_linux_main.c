/* The PowerPC program qemu-ppc64 runs: bench_kernels_linux KERNEL N runs
 * one kernel N times after the set-up and prints the last checksum. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_kernels.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    uint64_t (*run)(void) = strcmp(argv[1], "crc32") == 0    ? bk_crc32_run
                            : strcmp(argv[1], "matmul") == 0 ? bk_matmul_run
                            : strcmp(argv[1], "matmul_vec") == 0 ? bk_matmul_vec_run
                            : strcmp(argv[1], "sort") == 0   ? bk_sort_run
                            : strcmp(argv[1], "vector") == 0 ? bk_vector_run
                            : strcmp(argv[1], "calls") == 0  ? bk_calls_run
                                                             : NULL;
    if (!run) return 2;
    long n = atol(argv[2]);
    bk_setup();
    uint64_t h = 0;
    for (long i = 0; i < n; i++) h = run();
    printf("%016llx\n", (unsigned long long)h);
    return 0;
}
