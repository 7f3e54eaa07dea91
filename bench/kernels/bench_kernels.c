/* The benchmark's kernels, plain C (the vector kernel in the compiler's
 * generic vectors, which become AltiVec on PowerPC and SSE on the host), so
 * that all three ways run the same program. */
#include "bench_kernels.h"

#define CRC_BYTES 65536
#define DIM 64
#define SORT_N 100000
#define VEC_N 16384

typedef float v4f __attribute__((vector_size(16)));

static uint32_t s_crc_table[256];
static uint8_t s_bytes[CRC_BYTES];
static float s_a[DIM * DIM], s_b[DIM * DIM], s_c[DIM * DIM];
static int32_t s_unsorted[SORT_N], s_sorted[SORT_N];
static v4f s_x[VEC_N / 4], s_y[VEC_N / 4];

static uint32_t s_fib_n;
static uint32_t s_seed;
static uint32_t next_u32(void) {
    s_seed = s_seed * 1664525u + 1013904223u;
    return s_seed;
}

void bk_setup(void) {
    s_seed = 12345;
    s_fib_n = 25;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        s_crc_table[i] = c;
    }
    for (uint32_t i = 0; i < CRC_BYTES; i++) s_bytes[i] = (uint8_t)(next_u32() >> 24);
    for (uint32_t i = 0; i < DIM * DIM; i++) {
        s_a[i] = (float)((int)(next_u32() >> 22) - 512) * (1.0f / 256.0f);
        s_b[i] = (float)((int)(next_u32() >> 22) - 512) * (1.0f / 256.0f);
    }
    for (uint32_t i = 0; i < SORT_N; i++) s_unsorted[i] = (int32_t)next_u32();
    for (uint32_t i = 0; i < VEC_N / 4; i++)
        for (int k = 0; k < 4; k++) {
            s_x[i][k] = (float)((int)(next_u32() >> 20) - 2048) * (1.0f / 1024.0f);
            s_y[i][k] = (float)((int)(next_u32() >> 20) - 2048) * (1.0f / 1024.0f);
        }
}

uint64_t bk_crc32_run(void) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < CRC_BYTES; i++) c = s_crc_table[(c ^ s_bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static uint64_t matrix_hash(void) {
    uint64_t h = 0;
    for (int i = 0; i < DIM * DIM; i++) {
        union {
            float f;
            uint32_t u;
        } x = {s_c[i]};
        h = (h ^ x.u) * 0x100000001B3ull;
    }
    return h;
}

/* The product in scalar floating point (the vectoriser off on both sides),
 * and as the compiler vectorises it for each side: one loop nest, compiled
 * twice. */
#define MATMUL_BODY                                                                        \
    for (int i = 0; i < DIM; i++)                                                          \
        for (int j = 0; j < DIM; j++) {                                                    \
            float s = 0.0f;                                                                \
            for (int k = 0; k < DIM; k++) s += s_a[i * DIM + k] * s_b[k * DIM + j];        \
            s_c[i * DIM + j] = s;                                                          \
        }                                                                                  \
    return matrix_hash()

__attribute__((optimize("no-tree-vectorize"))) uint64_t bk_matmul_run(void) { MATMUL_BODY; }
uint64_t bk_matmul_vec_run(void) { MATMUL_BODY; }

static void insertion(int32_t* v, int n) {
    for (int i = 1; i < n; i++) {
        int32_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
}

/* Quicksort with a median of three, small ranges by insertion. */
static void quick(int32_t* v, int n) {
    while (n > 16) {
        int32_t a = v[0], b = v[n / 2], c = v[n - 1];
        int32_t p = a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b));
        int i = 0, j = n - 1;
        for (;;) {
            while (v[i] < p) i++;
            while (v[j] > p) j--;
            if (i >= j) break;
            int32_t t = v[i];
            v[i] = v[j];
            v[j] = t;
            i++;
            j--;
        }
        /* Recurse into the smaller part, loop over the larger. */
        if (j + 1 < n - j - 1) {
            quick(v, j + 1);
            v += j + 1;
            n -= j + 1;
        } else {
            quick(v + j + 1, n - j - 1);
            n = j + 1;
        }
    }
    insertion(v, n);
}

uint64_t bk_sort_run(void) {
    for (int i = 0; i < SORT_N; i++) s_sorted[i] = s_unsorted[i];
    quick(s_sorted, SORT_N);
    uint64_t h = 0;
    for (int i = 0; i < SORT_N; i += 97) h = (h ^ (uint32_t)s_sorted[i]) * 0x100000001B3ull;
    return h;
}

/* y = a x + y and a dot product of x and y, four lanes at a time. */
uint64_t bk_vector_run(void) {
    const v4f a = {0.5f, -0.25f, 0.125f, 1.0f};
    v4f dot = {0, 0, 0, 0};
    for (int i = 0; i < VEC_N / 4; i++) {
        v4f y = s_y[i] * (v4f){0.5f, 0.5f, 0.5f, 0.5f} + a * s_x[i];
        s_y[i] = y;
        dot += y * s_x[i];
    }
    union {
        v4f v;
        uint32_t u[4];
    } d = {dot};
    return ((uint64_t)(d.u[0] ^ d.u[1]) << 32) | (d.u[2] ^ d.u[3]);
}

/* Mostly calls: each one pushes a frame, saves registers and the link
 * register, calls twice and returns. */
__attribute__((noinline)) static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

uint64_t bk_calls_run(void) { return fib(s_fib_n); }
