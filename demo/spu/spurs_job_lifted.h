// The demo's SPURS job in the generated form (image 3).
#pragma once

struct spu_context;

void spurs_job_spu_recomp_register(void);
void spurs_job_spu_func_00000000(spu_context* ctx);
