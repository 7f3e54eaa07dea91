// The guest runner: from the runner's command line to a running guest.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/ppu_functions.h"
#include "runtime/core/runner_debug.h"

// The whole boot and run, on the thread that becomes the guest's main PPU
// thread: 0 after a normal end (or the code given to sys_process_exit), 1 on a
// failure after the arguments were accepted, 2 for a usage error.
int telvoro_ios_run_guest(int argc, char** argv);

// True when the bytes of the title id occur anywhere in the file.
bool elf_has_title_id(const char* path, const char* title_id);

// One registration step of the boot: its name (for the trace) and its work,
// given the VFS root in force. A step that needs the hidden-store patch runs
// only when that patch applied.
struct runner_step {
    const char* name;
    void (*run)(void* user, const char* vfs_root);
    int needs_hidden_patch;
};

// What the runner asks of the layers above the core, in the order of the
// boot. The composition root installs the record at start-up; with none
// installed the runner patches nothing, reads no parameters (the title id is
// empty), registers nothing and shuts nothing down.
struct runner_services {
    void* user;
    // The store patches on the loaded image; non-zero when the hidden-store
    // patch applied.
    int (*apply_store_patches)(void* user);
    void (*install_content_mod)(void* user, const char* vfs_root);
    void (*load_param_sfo)(void* user, const char* path);
    const char* (*title_id)(void* user);
    void (*set_osk_default)(void* user, const char* text);
    const runner_step* steps;  // the registrations, in their fixed order
    uint32_t step_count;
    // Non-zero with *code set when the guest asked to exit with a code.
    int (*process_exit_code)(void* user, int* code);
    // Stops the movie bridge, audio and the Metal backend, in that order.
    void (*shutdown)(void* user);
    // Tells why the boot failed (the text ends in a newline): standard
    // error, and wherever else a person reads it.
    void (*report_failure)(void* user, const char* text);
    // The code the linked translation was made from; null or an empty range
    // when there is none to compare the executable's with.
    const ppu_code_identity* translated_code;
    // The lock-free queue the SPURS layer recorded last, for the dump thread
    // of TELVORO_DUMP_TEX; null: none recorded.
    void (*lfq_state)(void* user, runner_lfq* out);
};

// Installs `sv` (null: the idle record). Start-up only.
void runner_install(const runner_services* sv);

// Runs the installed shutdown.
void shutdown_subsystems(void);

// The game path of the command line (--game PATH, --game=PATH or one bare
// PATH; --data PATH, --data=PATH and --force are accepted: --force lets an
// executable whose code is not the translated code run), or null when
// the line is not of that form: no path or an empty one, a second path, an
// unknown option or an option without its value. Then *error, when given,
// names what was wrong. The pointer is into argv.
const char* runner_game_path(int argc, char** argv, std::string* error = nullptr);

// The VFS root derived from the executable's path when PS3_VFS_ROOT is unset:
// backslashes become slashes and three trailing components are cut. False,
// and `out` empty, when the path does not fit in out_size bytes with its NUL.
bool runner_vfs_root_from_path(const char* exe_path, char* out, uint32_t out_size);

// The VFS root in force (starts as ".").
extern const char* ppu_vfs_root;

// The host-to-guest call hook (ppu_run.h) is set by the runner.
#include "runtime/core/ppu_run.h"

// Test seam: when set, called with the name of each registration step of the
// boot, just before it runs.
extern void (*g_runner_trace)(const char* step);
