// The game's data on the host side: the identity of the one executable the
// application accepts, the save folder with its one-time copy of older
// saves, and the guest start on the "Telvoro PPU" thread.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/hle/input/cellPad.h"

struct mtl_layer;

// The accepted executable: its size and the lowercase hexadecimal text of
// its SHA-256 digest (build settings KESTRUNE_PAL_ELF_SIZE and
// KESTRUNE_PAL_ELF_SHA256).
extern const uint64_t k_pal_elf_size;
extern const char* const k_pal_elf_sha256;

// matches_pal_elf: the file at `path` has the accepted size and digest.
bool matches_pal_elf(const char* path);
// The same check against a given size and digest text.
bool matches_elf_identity(const char* path, uint64_t size, const char* sha256_hex);
// The size and digest text of the regular file at `path`, for saying how
// it differs; false when it does not read whole (or is above 1 GiB).
bool elf_identity_read(const char* path, uint64_t* size, char sha256_hex[65]);

namespace telvoro {
// Makes game_folder/dev_hdd0/home/00000001/savedata and, once (until the
// marker gamedata_root/.savedata-in-documents-v1 exists), copies into it
// each save folder of gamedata_root's save folder whose name it does not
// hold yet, through a staging folder renamed into place. Returns the save
// root; throws std::filesystem::filesystem_error.
std::string prepare_ios_savedata(const std::string& gamedata_root, const std::string& game_folder);
}  // namespace telvoro

// 1 when the save root is ready and PS3_SAVEDATA_ROOT names it, else 0
// (with a "[savedata]" line for a failure of the copy, and its reason in
// *why when given).
int telvoro_ios_prepare_saves(const char* gamedata_root, const char* game_folder, std::string* why = nullptr);

// What the guest start calls of the runtime; tests give their own.
struct guest_start_services {
    void* user;
    // The runner, telvoro_ios_run_guest.
    int (*run_guest)(void* user, int argc, char** argv);
    // ps3_pad_set_host_actuator.
    void (*set_actuator)(void* user, pad_host_actuator_fn actuator, void* actuator_user);
    // The host's end of the running game, launcher_quit: saves in progress
    // finish, the movie and the sound stop, the process ends with `code`;
    // `why` names the cause.
    void (*end_guest)(void* user, int code, const char* why);
};
extern const guest_start_services g_guest_start_runtime;

// The guest's folders and environment, on the main thread before the guest
// thread starts (setenv is not safe while other threads read the
// environment): makes gamedata_root/dev_hdd0 and dev_hdd1 and sets the
// eight variables the runtime reads at start. 0, or 2 after a "[guest]"
// line when a folder cannot be made.
int telvoro_ios_prepare_guest(const char* gamedata_root);
// On the "Telvoro PPU" thread: hands the layer to the renderer, installs
// the rumble actuator, runs the guest and takes both back. The runner's
// result. Null services: the runtime. `force` passes --force to the runner.
int telvoro_ios_start_guest(mtl_layer* layer, const char* elf_path, const char* gamedata_root,
                            const guest_start_services* services = nullptr, bool force = false);
