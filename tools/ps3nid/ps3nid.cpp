// Prints the NID of each function name given: "0x%08X name" per line.
#include <cstdio>

#include "runtime/core/ps3_nid.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: ps3nid NAME...\n", stderr);
        return 2;
    }
    for (int i = 1; i < argc; i++) printf("0x%08X %s\n", ps3_compute_nid(argv[i]), argv[i]);
    return 0;
}
