// SPURS's answers to SPU thread communication (provisional: none).
#include "runtime/hle/spurs/spurs_spu_links.h"

bool spurs_job_read_ls(uint32_t, uint32_t, uint32_t, uint64_t*) { return false; }

uint32_t spurs_spu_port_queue(uint32_t) { return 0; }
