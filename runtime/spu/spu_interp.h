// The SPU interpreter: runs code that has no generated function.
//
// Provisional: no interpreter yet; live-code interpretation fails.
#pragma once

#include <cstdint>

struct spu_context;

// Interprets from pc up to the context's interp_stop_pc and queues the
// resolver when generated code can take over; non-zero when execution can
// go on.
int spu_interpret_live_code(spu_context* ctx, uint32_t pc);
