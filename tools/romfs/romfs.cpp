// romfs: makes and reads game images ("DMROMFS1").
//
//   romfs pack FOLDER IMAGE          packs a folder into an image
//   romfs list IMAGE                 one line per entry: "SIZE PATH" for a
//                                    file, "- PATH/" for a folder
//   romfs extract IMAGE PATH DEST    copies one file out
//   romfs unpack IMAGE FOLDER        copies every file out under FOLDER
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_pack.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: romfs pack FOLDER IMAGE | list IMAGE | extract IMAGE PATH DEST | unpack IMAGE FOLDER\n");
    return 2;
}

int mount(const char* image) {
    if (telvoro_ios_romfs_mount(image) == 0) return 0;
    fprintf(stderr, "romfs: %s is not a valid image\n", image);
    return 1;
}

// Whether an entry name stays one plain component under the target folder:
// not empty, ".", or "..", and without a separator (so not absolute either).
bool plain_name(const char* name) {
    return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strpbrk(name, "/\\");
}

// Visits every entry below directory `index` depth-first, in image order;
// `unpack_to` non-empty copies the files there, refusing any entry whose
// name would lead out of it. 0 or 1.
int walk(uint32_t index, const std::string& path, const std::string& unpack_to) {
    uint32_t first = 0, count = 0;
    if (telvoro_ios_romfs_dir_info(index, &first, &count) != 0) return 1;
    if (!unpack_to.empty()) mkdir((unpack_to + path).c_str(), 0755);
    for (uint32_t i = first; i < first + count; i++) {
        char name[1024];
        int is_dir = 0;
        uint64_t size = 0;
        if (telvoro_ios_romfs_entry_info(i, name, sizeof name, &is_dir, &size) != 0) return 1;
        if (!unpack_to.empty() && !plain_name(name)) {
            fprintf(stderr, "romfs: refusing the entry \"%s\" in \"%s/\": it leads out of %s\n", name,
                    path.c_str(), unpack_to.c_str());
            return 1;
        }
        std::string child = path + "/" + name;
        if (is_dir) {
            if (unpack_to.empty()) printf("- %s/\n", child.c_str() + 1);
            if (walk(i, child, unpack_to) != 0) return 1;
        } else if (unpack_to.empty()) {
            printf("%" PRIu64 " %s\n", size, child.c_str() + 1);
        } else if (telvoro_ios_romfs_extract(child.c_str() + 1, (unpack_to + child).c_str()) != 0) {
            fprintf(stderr, "romfs: cannot extract %s\n", child.c_str() + 1);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* cmd = argv[1];
    if (!strcmp(cmd, "pack") && argc == 4) {
        romfs_node root;
        std::string err;
        if (romfs_scan_folder(argv[2], &root, &err) != 0 || romfs_write_image(root, argv[3], &err) != 0) {
            fprintf(stderr, "romfs: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (!strcmp(cmd, "list") && argc == 3) return mount(argv[2]) ? 1 : walk(0, "", "");
    if (!strcmp(cmd, "extract") && argc == 5) {
        if (mount(argv[2])) return 1;
        if (telvoro_ios_romfs_extract(argv[3], argv[4]) == 0) return 0;
        fprintf(stderr, "romfs: cannot extract %s to %s\n", argv[3], argv[4]);
        return 1;
    }
    if (!strcmp(cmd, "unpack") && argc == 4) return mount(argv[2]) ? 1 : walk(0, "", argv[3]);
    return usage();
}
