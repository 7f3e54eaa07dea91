// The platform layer's environment reads: every variable it names has a row
// in runtime/core/switch_table.cpp.
#pragma once

// The variable's text, or null when it is unset (an empty value is set).
const char* host_env_text(const char* name);
