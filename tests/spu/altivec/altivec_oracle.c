/* The AltiVec oracle of the SPU instruction tests: reads records of three
   16-byte vectors (a, b, c, big-endian as in an SPU register) from standard
   input and writes, for each, the results of the operations below in this
   order, 16 bytes each. Built for the Cell's PowerPC core and run under
   qemu-ppc64. */
#include <altivec.h>
#include <stdio.h>

typedef vector unsigned char vu8;
typedef vector unsigned short vu16;
typedef vector signed short vs16;
typedef vector unsigned int vu32;
typedef vector signed int vs32;

static void put(vu32 v) {
    unsigned char out[16] __attribute__((aligned(16)));
    vec_st((vu8)v, 0, out);
    fwrite(out, 1, 16, stdout);
}

int main(void) {
    unsigned char in[48] __attribute__((aligned(16)));
    const vu32 sixteen = vec_splat_u32(-16); /* shift counts are taken mod 32: -16 is 16 */
    while (fread(in, 1, 48, stdin) == 48) {
        vu32 a = (vu32)vec_ld(0, in), b = (vu32)vec_ld(16, in), c = (vu32)vec_ld(32, in);
        vu8 sel = vec_and((vu8)c, vec_splats((unsigned char)0x7F));
        put((vu32)vec_perm((vu8)a, (vu8)b, sel));                          /* shufb, selectors < 0x80 */
        put(vec_addc(a, b));                                                /* cg */
        put(vec_subc(b, a));                                                /* bg: no borrow of b - a */
        put((vu32)vec_avg((vu8)a, (vu8)b));                                 /* avgb */
        put((vu32)vec_mulo((vs16)a, (vs16)b));                              /* mpy */
        put(vec_mulo((vu16)a, (vu16)b));                                    /* mpyu */
        put(vec_sl(vec_mulo((vu16)vec_rl(a, sixteen), (vu16)b), sixteen));  /* mpyh */
        put((vu32)vec_sra((vs32)vec_mulo((vs16)a, (vs16)b), sixteen));      /* mpys */
        put((vu32)vec_mule((vs16)a, (vs16)b));                              /* mpyhh */
        put(vec_mule((vu16)a, (vu16)b));                                    /* mpyhhu */
        put(vec_add((vu32)vec_mulo((vs16)a, (vs16)b), c));                  /* mpya */
        put(vec_add(vec_mule((vu16)a, (vu16)b), c));                        /* mpyhhau, c the target */
        put((vu32)vec_add(vec_mule((vs16)a, (vs16)b), (vs32)c));            /* mpyhha, c the target */
        put(vec_sel(a, b, c));                                              /* selb */
        put(vec_rl(a, b));                                                  /* rot */
        put((vu32)vec_cmpeq(a, b));                                         /* ceq */
        put((vu32)vec_cmpgt((vs32)a, (vs32)b));                             /* cgt */
        put((vu32)vec_cmpgt(a, b));                                         /* clgt */
    }
    return 0;
}
