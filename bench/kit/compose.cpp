// Every benchmark measures the runtime as the runner binds it: the kernel's,
// GCM's, the SPU side's and the diagnostics' records are installed before
// main, as the composition root does at start-up.
#include "root/composition_root.h"

namespace {

const bool s_composed = (kestrune_compose(), true);

}  // namespace
