// rsx_shader: prints the HLSL and the MSL of program files
// (tools/rsx_shader/rsx_program_file.h), or with --golden writes each
// file's MSL beside it (NAME.txt gives NAME.msl): the golden files of the
// shader tests come from here alone.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/rsx_shader/rsx_program_file.h"

int main(int argc, char** argv) {
    bool golden = argc > 1 && std::strcmp(argv[1], "--golden") == 0;
    int first = golden ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: rsx_shader [--golden] PROGRAM.txt...\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; i++) {
        rsx_program_run run;
        std::string error;
        if (!rsx_program_file_run(argv[i], &run, &error)) {
            std::fprintf(stderr, "rsx_shader: %s\n", error.c_str());
            status = 1;
            continue;
        }
        if (!golden) {
            std::printf("// %s: HLSL\n%s// %s: MSL\n%s", argv[i], run.hlsl.c_str(), argv[i], run.msl.c_str());
            continue;
        }
        std::string path = argv[i];
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0) path.resize(path.size() - 4);
        path += ".msl";
        std::ofstream out(path, std::ios::binary);
        out << run.msl;
        if (!out) {
            std::fprintf(stderr, "rsx_shader: cannot write %s\n", path.c_str());
            status = 1;
        }
    }
    return status;
}
