// The diagnostics' part of the test kit: only tests of the diagnostics'
// layer and above link it.
#include "kit.h"
#include "runtime/diag/diag_install.h"

namespace kt {

void install_diagnostics() { ps3_diag_install(); }

}  // namespace kt
