// Report text without the diagnostic dumps that follow some reports (the
// guest-stack dump and the unresolved-call dump), for tests of the report
// lines themselves.
#pragma once

#include <sstream>
#include <string>

namespace kt {

// Drops "[GSTACK:...]" lines and the dumps' indented lines (six spaces,
// then text); keeps every other line, hint lines indented further included.
inline std::string without_dumps(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        bool dump = line.rfind("[GSTACK:", 0) == 0 ||
                    (line.size() > 6 && line.compare(0, 6, "      ") == 0 && line[6] != ' ');
        if (!dump) out += line + "\n";
    }
    return out;
}

}  // namespace kt
