// SPURS's answers to SPU thread communication: the last job's local store
// (ports provisional: none).
#include "runtime/hle/spurs/spurs_spu_links.h"

#include "runtime/hle/spurs/spurs_jobchain.h"

bool spurs_job_read_ls(uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value) {
    return spurs_job_ls_read(handle, lsa, size, value);
}

uint32_t spurs_spu_port_queue(uint32_t) { return 0; }
