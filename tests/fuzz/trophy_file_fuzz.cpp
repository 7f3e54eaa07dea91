// Fuzz target of the trophy file's reader (trophy_parse), on any text: JSON
// of any shape and the line reader's input alike.
//
// Beyond not breaking, the reader must only ever mark ids 0 to 127, and
// what it read must survive the writer: reading the writer's text of the
// set gives the same set back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/hle/net/trophy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    // A heap copy of exactly the input, so a sanitizer sees a read past it.
    char* text = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    trophy_set set = {};
    trophy_parse(text, size, &set);
    free(text);
    for (uint32_t i = 0; i < TROPHY_MAX; i++)
        if (set.unlocked[i] > 1) abort();
    const std::string written = trophy_format(set);
    trophy_set again = {};
    trophy_parse(written.data(), written.size(), &again);
    for (uint32_t i = 0; i < TROPHY_MAX; i++) {
        if (again.unlocked[i] != set.unlocked[i]) abort();
        if (set.unlocked[i] && again.time[i] != set.time[i]) abort();
    }
    return 0;
}
