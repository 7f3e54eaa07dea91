// The process barrier over Linux's membarrier(2), private expedited form.
#include "platform/host_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int membarrier(int cmd) { return (int)syscall(__NR_membarrier, cmd, 0, 0); }

// The query answers with a bit mask of supported commands, or a negative value where the kernel
// lacks the call. Registration must come before the first barrier, since the kernel refuses the
// private expedited command to an unregistered process.
bool register_once(void) {
    int cmds = membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool host_process_barrier_available(void) {
    static const bool available = register_once();
    return available;
}

void host_process_barrier(void) { membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); }
