// The demo's SPURS task in the generated form: one region at its entry and
// its function table.
#include "demo/spu/spurs_task_lifted.h"

#include "runtime/hle/spurs/spu_image_register.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"

// ila $5,0x3800; stqd $3,0($5); rotqbyi $6,$3,4; il $8..$12; wrch 16-23 (a
// PUT of 16 bytes, tag 0, wait for all); rdch $13,$ch24; il $3,0;
// ila $7,0xA70; bisl $0,$7 (the taskset exit call); bi $0
void spurs_task_spu_func_00003000(spu_context* ctx) {
    for (int i = 0; i < 4; i++) {
        ctx->gpr[5][i] = 0x3800;
        ctx->gpr[6][i] = ctx->gpr[3][(i + 1) & 3];
        ctx->gpr[8][i] = 0;
        ctx->gpr[9][i] = 16;
        ctx->gpr[10][i] = 0x20;
        ctx->gpr[11][i] = 1;
        ctx->gpr[12][i] = 2;
    }
    spu_gen_stq(ctx, 3, ctx->gpr[5][0]);
    spu_wrch(ctx, 16, ctx->gpr[5][0]);
    spu_wrch(ctx, 17, ctx->gpr[8][0]);
    spu_wrch(ctx, 18, ctx->gpr[6][0]);
    spu_wrch(ctx, 19, ctx->gpr[9][0]);
    spu_wrch(ctx, 20, ctx->gpr[8][0]);
    spu_wrch(ctx, 21, ctx->gpr[10][0]);
    spu_wrch(ctx, 22, ctx->gpr[11][0]);
    spu_wrch(ctx, 23, ctx->gpr[12][0]);
    spu_gen_set(ctx, 13, spu_rdch(ctx, 24));
    for (int i = 0; i < 4; i++) {
        ctx->gpr[3][i] = 0;
        ctx->gpr[7][i] = 0xA70;
    }
    spu_gen_call_indirect(ctx, 0, ctx->gpr[7][0], 0x3050);
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}

namespace {

const spu_function_table_entry spu_function_table[] = {
    {0x3000, 0, spurs_task_spu_func_00003000, "spurs_task_spu_func_00003000"},
    {0, 0, nullptr, nullptr},
};

}  // namespace

void spurs_task_spu_recomp_register(void) { spu_recomp_register_table(spu_function_table); }
