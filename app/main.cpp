// The Linux runner: `kestrune --game <path>` on a host thread standing in for
// the shell's guest thread.
#include <cstdio>
#include <cstring>

static int usage(const char* argv0) {
    fprintf(stderr, "usage: %s <PPU ELF | --game <path>> [--data <path>]\n", argv0);
    return 2;
}

int main(int argc, char** argv) {
    // The boot sequence arrives with the runner; until then the command line
    // is checked and the usage printed.
    if (argc < 2) return usage(argv[0]);
    if (strcmp(argv[1], "--game") == 0 && argc < 3) return usage(argv[0]);
    return usage(argv[0]);
}
