// The demo's SPURS policy module in the generated form (image 2).
#pragma once

struct spu_context;

void spurs_pm_spu_recomp_register(void);
void spurs_pm_spu_func_00000A00(spu_context* ctx);
