/*
 * Looks a variable up in the process environment through getenv.
 */
#include "platform/host_env.h"

#include <cstdlib>

const char* host_env_text(const char* name) { return getenv(name); }
