// The host's preferred language, where a desktop's language settings would
// give it: the first entry of the LANGUAGE list ("pt_BR:pt:en" gives
// "pt_BR").
#pragma once

#include <cstddef>

// Copies the first preferred language into out (size bytes, at least 1),
// cut to fit and terminated. False, and out empty, when the host names none.
bool host_preferred_language(char* out, size_t size);
