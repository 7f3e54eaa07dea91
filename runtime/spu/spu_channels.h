// SPU channels: the services other modules call.
#pragma once

struct spu_context;

// Wakes a channel wait of `ctx` (null: nothing). Called with the lock line
// possibly held; takes only the context's waiter mutex.
void spu_ch_wake(spu_context* ctx);
