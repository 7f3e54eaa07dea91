/*
 * Checks an executable by size and SHA-256, prepares the folders the game uses, and runs the
 * guest. Saves from the older data folder are copied once into the game folder, and the resulting
 * paths are passed on through environment variables. Because setenv does not mix with other
 * threads reading the environment, both prepare calls belong before the guest starts. Their
 * results differ: telvoro_ios_prepare_saves returns 1 for success, telvoro_ios_prepare_guest
 * returns 0. telvoro_ios_start_guest wraps the run itself, attaching the layer and the rumble
 * callback before it and removing them after.
 */
#include "app/game_data.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/pal_elf_identity.h"
#include "app/session_quit.h"
#include "input/telvoro_controllers.h"
#include "platform/host_hash.h"
#include "runtime/core/stubs.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"

namespace fs = std::filesystem;

const uint64_t k_pal_elf_size = KESTRUNE_PAL_ELF_SIZE;
const char* const k_pal_elf_sha256 = KESTRUNE_PAL_ELF_SHA256;

namespace {

constexpr const char* k_save_path = "dev_hdd0/home/00000001/savedata";

// The digest of `size` bytes of fd: mapped when the file is that long,
// else read in pieces (a file that shrank since its size was taken fails).
bool digest_fd(int fd, uint64_t size, uint8_t out[32]) {
    host_sha256_ctx c;
    host_sha256_init(&c);
    // mmap refuses a length of zero, so an empty file skips it and the loop below, and gets the
    // digest of no bytes.
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            host_sha256_update(&c, map, size);
            munmap(map, size);
            host_sha256_final(&c, out);
            return true;
        }
    }
    std::vector<uint8_t> buf(1 << 16);
    uint64_t at = 0;
    while (at < size) {
        // pread takes its own offset, so the descriptor's position plays no part. Reaching the end
        // before size bytes counts as failure.
        const ssize_t n = pread(fd, buf.data(), buf.size(), (off_t)at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        host_sha256_update(&c, buf.data(), (size_t)n);
        at += (uint64_t)n;
    }
    host_sha256_final(&c, out);
    return true;
}

}  // namespace

namespace {

// 1 GiB, applied when the caller names no expected size; it bounds how much is hashed.
constexpr uint64_t k_identity_read_max = 1ull << 30;

// The digest text of the regular file at `path` when its size is `want`
// (any size up to the bound when `want` is UINT64_MAX).
bool identity_of(const char* path, uint64_t want, uint64_t* size, char text[65]) {
    if (!path) return false;
    // Never blocks on a FIFO named where the file should be.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    uint8_t digest[32];
    // The tests run from cheap to costly: with an expected size, a file of any other length is
    // refused without being read. size and text are written after all have passed, so a failure
    // leaves them alone.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (want == UINT64_MAX ? (uint64_t)st.st_size <= k_identity_read_max : (uint64_t)st.st_size == want) &&
              digest_fd(fd, (uint64_t)st.st_size, digest);
    close(fd);
    if (!ok) return false;
    *size = (uint64_t)st.st_size;
    host_hash_hex(digest, 32, text);
    return true;
}

}  // namespace

bool matches_elf_identity(const char* path, uint64_t size, const char* sha256_hex) {
    uint64_t found = 0;
    char text[65];
    // strcmp is exact, so sha256_hex has to be in the letter case host_hash_hex writes.
    return sha256_hex && identity_of(path, size, &found, text) && strcmp(text, sha256_hex) == 0;
}

bool elf_identity_read(const char* path, uint64_t* size, char sha256_hex[65]) {
    return identity_of(path, UINT64_MAX, size, sha256_hex);
}

bool matches_pal_elf(const char* path) { return matches_elf_identity(path, k_pal_elf_size, k_pal_elf_sha256); }

namespace {

// Copies the folder `from` into the existing folder `to`: folders and
// regular files, symbolic links skipped (neither followed nor copied);
// anything else cannot be a save's and fails the copy.
void copy_save_tree(const fs::path& from, const fs::path& to) {
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
        // symlink_status looks at the entry itself; a status that follows links would report the
        // link's target and the skip below would not catch it.
        const fs::file_status st = e.symlink_status();
        const fs::path dest = to / e.path().filename();
        if (fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            fs::create_directory(dest);
            copy_save_tree(e.path(), dest);
        } else if (fs::is_regular_file(st)) {
            // Without an overwrite option copy_file throws if dest exists. The staging folder
            // starts empty, so that does not arise in an import.
            fs::copy_file(e.path(), dest);
        } else {
            throw fs::filesystem_error("save copy", e.path(), std::make_error_code(std::errc::not_supported));
        }
    }
}

// Copies one save into a staging folder, then renames it into place, so a partly copied save does
// not appear under its final name. Staging sits in game_folder, above target, to let the rename
// move the folder rather than copy it. mkdtemp fills in the X's in tmpl.
void import_save(const fs::path& legacy_save, const fs::path& target, const fs::path& game_folder) {
    std::string tmpl = (game_folder / ".save-import-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        const std::error_code ec(errno, std::generic_category());
        throw fs::filesystem_error("save staging", fs::path(tmpl), ec);
    }
    const fs::path staging = tmpl;
    try {
        copy_save_tree(legacy_save, staging);
        // Done after the copy, since adding entries changes the folder's own time.
        fs::last_write_time(staging, fs::last_write_time(legacy_save));
        fs::rename(staging, target / legacy_save.filename());
    } catch (...) {
        std::error_code ignored;
        // The error_code form does not throw on a failed removal, so the rethrow below passes on
        // the original error.
        fs::remove_all(staging, ignored);
        throw;
    }
}

}  // namespace

std::string telvoro::prepare_ios_savedata(const std::string& gamedata_root, const std::string& game_folder) {
    const fs::path target = fs::path(game_folder) / k_save_path;
    const fs::path legacy = fs::path(gamedata_root) / k_save_path;
    const fs::path marker = fs::path(gamedata_root) / ".savedata-in-documents-v1";
    fs::create_directories(target);
    // The marker makes the import a one-time step: a save deleted later from the game folder is
    // not brought back from the old one, which keeps its copies.
    if (!fs::exists(fs::symlink_status(marker))) {
        fs::create_directories(gamedata_root);
        if (fs::is_directory(legacy)) {
            for (const fs::directory_entry& e : fs::directory_iterator(legacy)) {
                if (!fs::is_directory(e.symlink_status())) continue;
                // A save already in the target wins over the older one. This also lets an
                // interrupted import resume: if A was copied and B failed, the next run passes
                // over A and tries B again.
                if (fs::exists(fs::symlink_status(target / e.path().filename()))) continue;
                import_save(e.path(), target, game_folder);
            }
        }
        // Created last, so an exception during the import leaves no marker and the next start
        // retries.
        fs::create_directory(marker);
    }
    return target.string();
}

int telvoro_ios_prepare_saves(const char* gamedata_root, const char* game_folder, std::string* why) {
    const auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return 0;
    };
    if (!gamedata_root || !game_folder) return fail("no home folder to keep them in");
    std::string root;
    try {
        root = telvoro::prepare_ios_savedata(gamedata_root, game_folder);
    } catch (const std::exception& e) {
        fprintf(stderr, "[savedata] Could not prepare saves: %s\n", e.what());
        return fail(e.what());
    }
    // 1023 bytes is the longest path accepted, leaving room for a terminator in 1024.
    if (root.size() >= 1024) return fail("the save folder's path is longer than 1023 bytes");
    if (setenv("PS3_SAVEDATA_ROOT", root.c_str(), 1) != 0) return fail(strerror(errno));
    fprintf(stderr, "[savedata] Documents/game/%s ready\n", k_save_path);
    return 1;
}

namespace {

int runtime_run_guest(void*, int argc, char** argv) { return telvoro_ios_run_guest(argc, argv); }

void runtime_set_actuator(void*, pad_host_actuator_fn actuator, void* user) {
    ps3_pad_set_host_actuator(actuator, user);
}

void runtime_end_guest(void*, int code, const char* why) { launcher_quit(nullptr, code, why); }

int rumble_actuator(uint32_t port, uint16_t large, uint16_t small, void*) {
    return telvoro_ios_gc_set_rumble(port, large, small);
}

}  // namespace

// The services used when the caller passes none. The adapters above ignore the user pointer, hence
// the null.
const guest_start_services g_guest_start_runtime = {nullptr, runtime_run_guest, runtime_set_actuator,
                                                    runtime_end_guest};

int telvoro_ios_prepare_guest(const char* gamedata_root) {
    // A null root becomes an empty path, which makes both folders relative to the current
    // directory.
    const fs::path root = gamedata_root ? gamedata_root : "";
    const fs::path hdd0 = root / "dev_hdd0", hdd1 = root / "dev_hdd1";
    for (const fs::path& dir : {hdd0, hdd1}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A path that exists but is no folder fails too. Returning from inside the loop leaves the
        // environment untouched.
        if (ec || !fs::is_directory(dir)) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            fprintf(stderr, "[guest] Could not create %s: %s\n", dir.filename().c_str(), ec.message().c_str());
            return 2;
        }
    }
    setenv("PS3_GAMEDATA_ROOT", root.c_str(), 1);
    setenv("PS3_HDD0_ROOT", hdd0.c_str(), 1);
    setenv("PS3_HDD1_ROOT", hdd1.c_str(), 1);
    setenv("PS3_INTERNAL", "720", 1);
    setenv("PS3_VERBOSE", "0", 1);
    setenv("SPU_INTERP_UNLIFTED", "1", 1);
    setenv("RSX_ACCUM_FRAME", "1", 1);
    setenv("GCM_FULL_FRAMES", "1", 1);
    return 0;
}

int telvoro_ios_start_guest(mtl_layer* layer, const char* elf_path, const char* gamedata_root,
                            const guest_start_services* services, bool force) {
    (void)gamedata_root;
    if (!services) services = &g_guest_start_runtime;
    telvoro_metal_attach_layer(layer);
    services->set_actuator(services->user, rumble_actuator, nullptr);
    char arg0[] = "TelvoroMetal", arg1[] = "--game", arg3[] = "--force";
    std::string path = elf_path ? elf_path : "";
    // The arguments are local arrays and a string because argv needs writable text; they live
    // until run_guest returns. Without force argc is 3 and argv[3] is the closing null; with it
    // argc is 4 and argv[4] closes the list.
    char* argv[] = {arg0, arg1, path.data(), force ? arg3 : nullptr, nullptr};
    const int result = services->run_guest(services->user, force ? 4 : 3, argv);
    // Rumble is stopped once the guest has returned, so a motor it left running does not go on;
    // then the callback and the layer are taken away.
    telvoro_ios_gc_stop_all_rumble();
    services->set_actuator(services->user, nullptr, nullptr);
    telvoro_metal_attach_layer(nullptr);
    return result;
}
