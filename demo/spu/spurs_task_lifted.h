// The demo's SPURS task in the generated form (image 3).
#pragma once

struct spu_context;

void spurs_task_spu_recomp_register(void);
void spurs_task_spu_func_00003000(spu_context* ctx);
