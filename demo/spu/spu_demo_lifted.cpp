// The demo's SPU program in the generated form: one region at each thread's
// entry, its function table and registration, and the registration lists
// of the demo's build (with the spurs road's policy module, job and task),
// which take the place of the empty ones.
#include "demo/spu/spu_demo_fp.h"
#include "demo/spu/spurs_pm_fp.h"
#include "demo/spu/spurs_job_fp.h"
#include "demo/spu/spurs_job_lifted.h"
#include "demo/spu/spurs_pm_lifted.h"
#include "demo/spu/spurs_task_fp.h"
#include "demo/spu/spurs_task_lifted.h"
#include "generated/spu/spu_images.h"
#include "runtime/hle/spurs/spu_image_register.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"

namespace {

// rotqbyi $5,$3,4; rotqbyi $6,$4,4; mpy $7,$5,$6; wrch $ch28,$7; stop 0x102
void spu_demo_spu_func_00000100(spu_context* ctx) {
    for (int i = 0; i < 4; i++) {
        ctx->gpr[5][i] = ctx->gpr[3][(i + 1) & 3];
        ctx->gpr[6][i] = ctx->gpr[4][(i + 1) & 3];
        ctx->gpr[7][i] = (uint32_t)((int32_t)(int16_t)ctx->gpr[5][i] * (int32_t)(int16_t)ctx->gpr[6][i]);
    }
    spu_wrch(ctx, 28, ctx->gpr[7][0]);
    ctx->pc = 0x110;
    spu_gen_stop(ctx, 0x102);
}

void set_word(spu_context* ctx, int r, uint32_t v) {
    for (int i = 0; i < 4; i++) ctx->gpr[r][i] = v;
}

// echo: il $10,0; il $11,4; ilhu $12,0x0100; then four times: rdch $3,$ch29;
// mpy $4,$3,$3; a $10,$10,$4; wrch $ch28,$4; wrch $ch30,$12; rdch $5,$ch29;
// ai $11,$11,-1; brnz $11,next; then wrch $ch28,$10; stop 0x102
void spu_demo_spu_func_00000200(spu_context* ctx) {
    set_word(ctx, 10, 0);
    set_word(ctx, 11, 4);
    set_word(ctx, 12, 0x01000000);
    do {
        spu_q in = spu_rdch(ctx, 29);
        for (int i = 0; i < 4; i++) {
            ctx->gpr[3][i] = in.w[i];
            ctx->gpr[4][i] = (uint32_t)((int32_t)(int16_t)ctx->gpr[3][i] * (int32_t)(int16_t)ctx->gpr[3][i]);
            ctx->gpr[10][i] += ctx->gpr[4][i];
        }
        spu_wrch(ctx, 28, ctx->gpr[4][0]);
        spu_wrch(ctx, 30, ctx->gpr[12][0]);
        spu_q rc = spu_rdch(ctx, 29);
        for (int i = 0; i < 4; i++) {
            ctx->gpr[5][i] = rc.w[i];
            ctx->gpr[11][i] -= 1;
        }
    } while (ctx->gpr[11][0] != 0);
    spu_wrch(ctx, 28, ctx->gpr[10][0]);
    ctx->pc = 0x230;
    spu_gen_stop(ctx, 0x102);
}

const spu_function_table_entry spu_function_table[] = {
    {0x100, 0, spu_demo_spu_func_00000100, "spu_demo_spu_func_00000100"},
    {0x200, 0, spu_demo_spu_func_00000200, "spu_demo_spu_func_00000200"},
    {0, 0, nullptr, nullptr},
};

void spu_demo_spu_recomp_register(void) { spu_recomp_register_table(spu_function_table); }

}  // namespace

extern const spu_program_image g_spu_program_images[4] = {
    {1, "spu_demo", "spu_demo.text", spu_demo_spu_recomp_register, SPU_DEMO_FP_IMAGE, SPU_DEMO_FP_TEXT,
     spu_demo_spu_func_00000100},
    {2, "spurs_pm", "spurs_pm.text", spurs_pm_spu_recomp_register, DEMO_SPURS_PM_FP_IMAGE, DEMO_SPURS_PM_FP_TEXT,
     spurs_pm_spu_func_00000A00},
    {3, "spurs_job", "spurs_job.text", spurs_job_spu_recomp_register, DEMO_SPURS_JOB_FP_IMAGE, DEMO_SPURS_JOB_FP_TEXT,
     spurs_job_spu_func_00000000},
    {4, "spurs_task", "spurs_task.text", spurs_task_spu_recomp_register, DEMO_SPURS_TASK_FP_IMAGE,
     DEMO_SPURS_TASK_FP_TEXT, spurs_task_spu_func_00003000},
};
extern const uint32_t g_spu_program_image_count = 4;
extern const spu_audio_image g_spu_audio_images[1] = {{0, nullptr, nullptr, 0, 0, {}}};
extern const uint32_t g_spu_audio_image_count = 0;
