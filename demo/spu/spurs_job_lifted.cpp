// The demo's SPURS job in the generated form: one region at its entry and
// its function table.
#include "demo/spu/spurs_job_lifted.h"

#include "runtime/hle/spurs/spu_image_register.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"

// lqd $5,0x30($4); ila $6,0x3000; stqd $5,0($6); il $8..$12;
// wrch 16-23 (a PUT of 16 bytes, tag 0, wait for all); rdch $13,$ch24; bi $0
void spurs_job_spu_func_00000000(spu_context* ctx) {
    spu_gen_lq(ctx, 5, ctx->gpr[4][0] + 0x30);
    for (int i = 0; i < 4; i++) {
        ctx->gpr[6][i] = 0x3000;
        ctx->gpr[8][i] = 0;
        ctx->gpr[9][i] = 16;
        ctx->gpr[10][i] = 0x20;
        ctx->gpr[11][i] = 1;
        ctx->gpr[12][i] = 2;
    }
    spu_gen_stq(ctx, 5, ctx->gpr[6][0]);
    spu_wrch(ctx, 16, ctx->gpr[6][0]);
    spu_wrch(ctx, 17, ctx->gpr[8][0]);
    spu_wrch(ctx, 18, ctx->gpr[5][0]);
    spu_wrch(ctx, 19, ctx->gpr[9][0]);
    spu_wrch(ctx, 20, ctx->gpr[8][0]);
    spu_wrch(ctx, 21, ctx->gpr[10][0]);
    spu_wrch(ctx, 22, ctx->gpr[11][0]);
    spu_wrch(ctx, 23, ctx->gpr[12][0]);
    spu_gen_set(ctx, 13, spu_rdch(ctx, 24));
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}

namespace {

const spu_function_table_entry spu_function_table[] = {
    {0x000, 0, spurs_job_spu_func_00000000, "spurs_job_spu_func_00000000"},
    {0, 0, nullptr, nullptr},
};

}  // namespace

void spurs_job_spu_recomp_register(void) { spu_recomp_register_table(spu_function_table); }
