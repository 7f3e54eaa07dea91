/* Compute kernels measured three ways by ppu_kernels_bench: compiled for
 * PowerPC and translated by the generator, the same C compiled for the host,
 * and the PowerPC program under qemu-ppc64. Each run works on static data
 * that bk_setup fills and returns a checksum of what it computed. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void bk_setup(void);
uint64_t bk_crc32_run(void);   /* CRC-32 over 64 KiB, byte by byte through a table */
uint64_t bk_matmul_run(void);  /* 64x64 single-precision matrix product, scalar */
uint64_t bk_matmul_vec_run(void);  /* the same as the compiler vectorises it */
uint64_t bk_sort_run(void);    /* 100,000 integers sorted */
uint64_t bk_vector_run(void);  /* 16-byte vector arithmetic over 64 KiB of floats */
uint64_t bk_calls_run(void);   /* a small recursive function: calls, frames and returns */

#ifdef __cplusplus
}
#endif
